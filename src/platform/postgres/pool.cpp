// The pooled client: a pool of connections per io_context.
#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/postgres/client.h"
#include "platform/postgres/connection.h"

namespace platform::postgres {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The connections of one io_context; touched only on its thread.
struct Local {
  void* context = nullptr;
  std::vector<std::unique_ptr<Connection>> idle;
  // Also counts a connection still being dialled, so calls that interleave during the dial cannot
  // exceed the limit together.
  std::size_t open = 0;                  // idle and in use
  std::list<asio::steady_timer*> waiters;  // woken by cancel when one is freed
};

// A call takes a connection from its io_context's Local, uses it and gives it back to the same
// Local. The mutex guards just the list of Locals; what is inside one needs no lock, because a
// single thread runs its io_context.
class Pool final : public Client {
 public:
  Pool(Options options, std::string name) : options_(std::move(options)), name_(std::move(name)) {}

  asio::awaitable<Result<Rows>> Exec(std::string_view sql, std::vector<Param> params) override {
    // One deadline spans the wait, the dial and the statement: of 5000 ms, 1200 spent waiting
    // leave 3800.
    const Clock::time_point deadline = Clock::now() + options_.call_time;
    Local* local = nullptr;
    Result<std::unique_ptr<Connection>> c = co_await Take(deadline, local);
    if (!c.ok()) co_return Fail(c.error());
    const Clock::time_point start = Clock::now();
    Result<Rows> rows = co_await (*c)->Exec(sql, std::move(params));
    if (options_.round_trip) options_.round_trip(Clock::now() - start);
    // Comes before the result is looked at, since a failed statement must return its connection
    // too; otherwise open would stay raised and the slot would be lost.
    Give(*local, std::move(*c));
    if (!rows.ok()) co_return Fail(rows.error());
    co_return rows;
  }

  // Take sets the deadline on the connection once, so BEGIN, the statements of `work` and COMMIT
  // or ROLLBACK all share a single call_time.
  asio::awaitable<Error> Transaction(Work work) override {
    const Clock::time_point deadline = Clock::now() + options_.call_time;
    Local* local = nullptr;
    Result<std::unique_ptr<Connection>> c = co_await Take(deadline, local);
    if (!c.ok()) co_return Fail(c.error());
    Error error = co_await Run(**c, work);
    Give(*local, std::move(*c));
    co_return Fail(error);
  }

  // Destroys the Locals as well as their connections; a call still running would hold a dangling
  // pointer to its Local.
  void Close() override {
    std::lock_guard lock(mu_);
    locals_.clear();
  }

  // BEGIN, the work, COMMIT (or ROLLBACK after a failure, when the
  // connection still serves).
  static asio::awaitable<Error> Run(Connection& c, const Work& work) {
    Result<Rows> begun = co_await c.Exec("BEGIN", {});
    if (!begun.ok()) co_return begun.error();
    Error error = co_await work(c);
    if (error.failed()) {
      // A broken connection refuses further statements. It is dropped instead, and the server
      // rolls back an open transaction when its connection ends.
      if (!c.broken()) {
        Result<Rows> back = co_await c.Exec("ROLLBACK", {});
        (void)back;
      }
      co_return error;
    }
    Result<Rows> committed = co_await c.Exec("COMMIT", {});
    if (!committed.ok()) co_return committed.error();
    co_return Error();
  }

 private:
  Error Fail(const Error& error) const { return error.Wrap("postgres " + name_ + ": "); }

  // An idle connection that still serves, a new one while there is room,
  // or the first one freed before the deadline.
  asio::awaitable<Result<std::unique_ptr<Connection>>> Take(Clock::time_point deadline, Local*& out) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Local& local = LocalOf(executor);
    out = &local;
    // A wake-up hands over no connection, it just starts another round: a different call on this
    // thread may have taken the freed one meanwhile.
    for (;;) {
      while (!local.idle.empty()) {
        std::unique_ptr<Connection> c = std::move(local.idle.back());
        local.idle.pop_back();
        if (!c->Stale()) {
          c->Expire(deadline);
          co_return std::move(c);
        }
        --local.open;
      }
      if (local.open < options_.connections) {
        // Raised before the co_await to reserve the slot while other calls run; a failed dial
        // gives it back and wakes a waiter, which may then dial itself.
        ++local.open;
        Result<std::unique_ptr<Connection>> opened =
            co_await Connection::Open(options_.url, std::min(deadline, Clock::now() + options_.connect_time));
        if (!opened.ok()) {
          --local.open;
          Wake(local);
          co_return opened.error();
        }
        (*opened)->Expire(deadline);
        co_return opened;
      }
      asio::steady_timer timer(executor);
      timer.expires_at(deadline);
      local.waiters.push_back(&timer);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Does nothing when Wake has already taken the timer off the list. After a timeout it keeps
      // a pointer to this local timer from outliving it.
      local.waiters.remove(&timer);
      // An error means that Wake cancelled the timer, so there is something to try for; no error
      // means the deadline came.
      if (!ec) co_return Error("timed out waiting for a connection");
    }
  }

  static void Give(Local& local, std::unique_ptr<Connection> c) {
    if (c->broken()) {
      --local.open;
    } else {
      local.idle.push_back(std::move(c));
    }
    Wake(local);
  }

  // Wakes the longest waiting call. Taking it off the list here, not when it resumes, lets two
  // connections freed in a row wake two different calls.
  static void Wake(Local& local) {
    if (local.waiters.empty()) return;
    asio::steady_timer* first = local.waiters.front();
    local.waiters.pop_front();
    first->cancel();
  }

  Local& LocalOf(const asio::any_io_executor& executor) {
    void* context = &asio::query(executor, asio::execution::context);
    std::lock_guard lock(mu_);
    for (auto& local : locals_) {
      if (local->context == context) return *local;
    }
    // Held by pointer because callers keep a reference after the lock is gone, and growth of the
    // vector must not move the Local itself.
    locals_.push_back(std::make_unique<Local>());
    locals_.back()->context = context;
    return *locals_.back();
  }

  const Options options_;
  const std::string name_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Local>> locals_;  // a few, one per serving thread
};

}  // namespace

Result<std::string> Display(const std::string& url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return Error("postgres url: use postgres:// or postgresql://");
  }
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  if (options == nullptr) {
    // libpq's message may quote a piece of the URL, and with it the password.
    PQfreemem(message);
    return Error("postgres url: libpq cannot read it as a connection URI");
  }
  std::string host, port, db, user;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string key = o->keyword;
    const std::string value = o->val ? o->val : "";
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "dbname") db = value;
    if (key == "user") user = value;
  }
  PQconninfoFree(options);
  std::string out = user.empty() ? "" : user + "@";
  out += host.empty() ? "localhost" : host;
  if (!port.empty()) out += ":" + port;
  if (!db.empty()) out += "/" + db;
  return out;
}

Result<std::shared_ptr<Client>> NewClient(Options options) {
  Result<std::string> name = Display(options.url);
  if (!name.ok()) return name.error();
  return std::shared_ptr<Client>(std::make_shared<Pool>(std::move(options), std::move(*name)));
}

Error RunNow(const Options& options, Client::Work work) {
  Result<std::string> name = Display(options.url);
  if (!name.ok()) return name.error();
  asio::io_context io;
  Error out;
  // The lambda's references to locals hold because io.run() below returns once the coroutine has
  // ended.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A single limit for dialling and work together: 5000 + 5000 ms by default, so a quick
        // dial leaves more for the work.
        const Clock::time_point deadline = Clock::now() + options.connect_time + options.call_time;
        Result<std::unique_ptr<Connection>> c = co_await Connection::Open(options.url, deadline);
        if (!c.ok()) {
          out = c.error();
          co_return;
        }
        out = co_await Pool::Run(**c, work);
      },
      asio::detached);
  io.run();
  return out.Wrap("postgres " + *name + ": ");
}

struct Listener::State {
  Options options;
  std::string channel;
  std::function<void()> notified;
  asio::io_context io;
  std::thread thread;
};

namespace {

asio::awaitable<void> Listen(Listener::State& s) {
  // The quotes keep PostgreSQL from folding the channel's name to lower case.
  const std::string listen = "LISTEN \"" + s.channel + "\"";
  for (;;) {
    Result<std::unique_ptr<Connection>> c =
        co_await Connection::Open(s.options.url, Clock::now() + s.options.connect_time);
    if (c.ok()) {
      (*c)->Expire(Clock::now() + s.options.call_time);
      Result<Rows> listening = co_await (*c)->Exec(listen, {});
      if (listening.ok()) {
        // Has to follow LISTEN: a change made before it sends nothing here, and one made after it
        // is delivered, so a look at this point leaves no gap.
        s.notified();
        for (;;) {
          Result<int> n = co_await (*c)->AwaitNotifications();
          if (!n.ok()) break;
          // One call stands for a batch: three notifications read together give n = 3 and a single
          // call.
          s.notified();
        }
      }
    }
    // Reached after a failed dial, a failed LISTEN and a lost connection alike; without the pause
    // a server that is down would be dialled in a tight loop.
    asio::steady_timer pause(s.io, std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Listener::Listener(Options options, std::string channel, std::function<void()> notified)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->channel = std::move(channel);
  state_->notified = std::move(notified);
  // Spawned before the thread starts, because io.run() returns at once when it finds no work.
  asio::co_spawn(state_->io, Listen(*state_), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// stop() abandons the endless coroutine where it waits, but join() still waits for a `notified` in
// progress. The destructor must therefore not run inside that callback: the thread would join
// itself.
Listener::~Listener() {
  state_->io.stop();
  state_->thread.join();
}

}  // namespace platform::postgres
