// The pooled client: a pool of connections per io_context, and one
// backoff shared by all of them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "platform/redis/client.h"
#include "platform/redis/connection.h"

namespace platform::redis {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The first and the longest wait after a failed dial; DialFailed doubles from one up to the other.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};

// A call waiting for a connection of its context: given one directly by
// the call that frees it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::unique_ptr<Connection> given;
  // Set only once the waiter is off the list. True with `given` null means that a place to dial
  // was freed, not that a connection was handed over.
  bool woken = false;
};

// The connections of one io_context; touched only on its thread.
struct Local {
  void* context = nullptr;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // idle and in use
  std::list<Waiter*> waiters;
};

class Pool final : public Client {
 public:
  // name_ is built from options_, which works because options_ is declared, and so initialised,
  // first.
  explicit Pool(Options options) : options_(std::move(options)), name_(options_.url.Display()) {}

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    const Clock::time_point deadline = Clock::now() + options_.call_time;
    // The backoff is checked before the idle list, so while it runs every call fails at once.
    // last_failure_ has already been through Fail, so it gets no second prefix here.
    if (Error down = Backoff(); down.failed()) {
      if (options_.observer != nullptr) options_.observer->RedisFailed();
      co_return down;
    }
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Local& local = LocalOf(executor);

    std::unique_ptr<Connection> connection;
    // The newest comes first, and stale ones are dropped until a live one turns up or the list is
    // empty. Each drop lowers `open`, which makes room to dial below.
    while (!local.idle.empty() && !connection) {
      connection = std::move(local.idle.back());
      local.idle.pop_back();
      if (connection->Stale()) {
        connection.reset();
        --local.open;
      }
    }
    if (connection) {
      // An idle one, alive.
    } else if (local.open < options_.connections) {
      // The place is taken before the await: other calls of this context run meanwhile, and
      // without the early count they could dial past options_.connections.
      ++local.open;
      Result<std::unique_ptr<Connection>> opened =
          co_await Connection::Open(options_.url, options_.password, options_.connect_time);
      if (!opened.ok()) {
        --local.open;
        Error failure = Fail(opened.error());
        DialFailed(failure);
        WakeToDial(local);
        co_return failure;
      }
      DialSucceeded();
      connection = std::move(opened).value();
    } else {
      Waiter waiter(executor);
      local.waiters.push_back(&waiter);
      waiter.timer.expires_at(deadline);
      co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // `woken` decides, not the timer's result: the timer may expire and a connection still be
      // handed over before this coroutine resumes, and that connection must be used, not lost.
      if (!waiter.woken) {
        local.waiters.remove(&waiter);
        if (options_.observer != nullptr) options_.observer->RedisFailed();
        co_return Fail(Error("timed out waiting for a connection"));
      }
      if (!waiter.given) co_return co_await Command(std::move(args));  // a place to dial was freed
      connection = std::move(waiter.given);
    }

    const Clock::time_point start = Clock::now();
    // Dialling runs under connect_time, not this deadline, so nothing may be left: with 300 ms for
    // the call and 400 ms spent dialling, -100 ms becomes 1 ms.
    const Clock::duration left = std::max<Clock::duration>(deadline - start, std::chrono::milliseconds(1));
    Result<Reply> reply = co_await connection->Call(args, left);
    const bool failed = !reply.ok() || reply->is_error();
    if (options_.observer != nullptr) {
      options_.observer->RedisCall(Clock::now() - start, failed);
      // An error reply counts as a failed call above, but it still shows that the server answers,
      // so the state reported is true.
      options_.observer->RedisState(reply.ok());
    }
    if (connection->broken()) {
      --local.open;
      WakeToDial(local);
    } else {
      Release(local, std::move(connection));
    }
    if (!reply.ok()) co_return Fail(reply.error());
    co_return reply;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    locals_.clear();
  }

 private:
  Error Fail(const Error& error) const { return error.Wrap(fmt::format("redis {}: ", name_)); }

  // Each Local is held by pointer, so the reference returned here stays valid when another
  // thread's first call makes the vector grow.
  Local& LocalOf(const asio::any_io_executor& executor) {
    void* context = &asio::query(executor, asio::execution::context);
    std::lock_guard lock(mu_);
    for (auto& local : locals_) {
      if (local->context == context) return *local;
    }
    locals_.push_back(std::make_unique<Local>());
    locals_.back()->context = context;
    return *locals_.back();
  }

  // Handing the connection straight to the first waiter keeps the order of arrival, and means that
  // `idle` and `waiters` are never both non-empty.
  static void Release(Local& local, std::unique_ptr<Connection> connection) {
    if (!local.waiters.empty()) {
      Waiter* waiter = local.waiters.front();
      local.waiters.pop_front();
      waiter->given = std::move(connection);
      waiter->woken = true;
      waiter->timer.cancel();
      return;
    }
    local.idle.push_back(std::move(connection));
  }

  // A place in the pool was freed: the first waiter dials for itself.
  static void WakeToDial(Local& local) {
    if (local.waiters.empty()) return;
    Waiter* waiter = local.waiters.front();
    local.waiters.pop_front();
    waiter->woken = true;
    waiter->timer.cancel();
  }

  Error Backoff() {
    std::lock_guard lock(mu_);
    if (retry_at_ > Clock::now()) return last_failure_;
    return Error();
  }

  void DialFailed(const Error& failure) {
    {
      std::lock_guard lock(mu_);
      // Zero means no failed dial since the last success. Failures in a row give 100, 200, 400,
      // 800 and 1600 ms, then 2000, since 3200 is over the cap.
      backoff_ = backoff_ == Clock::duration::zero() ? Clock::duration(kFirstBackoff)
                                                     : std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
      retry_at_ = Clock::now() + backoff_;
      last_failure_ = failure;
    }
    if (options_.observer != nullptr) {
      options_.observer->RedisFailed();
      options_.observer->RedisState(false);
    }
  }

  void DialSucceeded() {
    std::lock_guard lock(mu_);
    backoff_ = Clock::duration::zero();
    retry_at_ = Clock::time_point();
  }

  const Options options_;
  const std::string name_;
  // Guards the list of pools and the three backoff fields, but not the contents of a Local. It is
  // never held across a co_await.
  std::mutex mu_;
  std::vector<std::unique_ptr<Local>> locals_;  // a few, one per serving thread
  Clock::duration backoff_{0};
  Clock::time_point retry_at_;
  Error last_failure_;
};

}  // namespace

std::shared_ptr<Client> NewClient(Options options) {
  return std::make_shared<Pool>(std::move(options));
}

}  // namespace platform::redis
