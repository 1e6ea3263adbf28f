#include "api/v1/mail/delivery/session_pool.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/log/log.h"

namespace mail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::Result;
using platform::smtp::Client;
using platform::smtp::Transaction;

namespace session_pool {

struct Group;

// One open session. `group` and `home` are fixed before the session is
// shared; the fields marked "home" are touched only by tasks on the home
// executor; the rest only under State::mutex.
struct Session {
  Session(Group* g, asio::any_io_executor h) : group(g), home(std::move(h)) {}

  enum class Phase { kBusy, kIdle, kClosing };

  Group* const group;
  const asio::any_io_executor home;
  std::optional<Client> client;         // home: owned through the keeper
  asio::steady_timer* timer = nullptr;  // home: the keeper's, while it waits
  std::uint32_t mails = 0;              // home: transactions carried
  Clock::time_point last_used;          // home: the end of its last transaction
  Phase phase = Phase::kBusy;
  bool quit = false;         // kClosing: end with QUIT rather than a bare close
  bool keeps_place = true;   // counted in group->open until it closes
  Clock::time_point idle_since;
};

// A mail waiting for a session of its group. Lives in the waiting task's
// frame; the timer, on the waiter's executor, is cancelled there to wake it.
struct Waiter {
  asio::any_io_executor executor;
  asio::steady_timer* timer = nullptr;
  std::shared_ptr<Session> session;  // handed a session, or
  bool place = false;                // handed a place to open one in
  bool woken = false;
  bool fresh = false;                // wants a new session, not an idle one
};

struct Group {
  std::string key;
  std::size_t open = 0;  // places taken: sessions opening, busy or idle
  std::vector<std::shared_ptr<Session>> idle;  // most recently used last
  std::deque<Waiter*> waiters;
};

}  // namespace session_pool

using session_pool::Group;
using session_pool::Session;
using session_pool::Waiter;
using Phase = Session::Phase;

struct SessionPool::State {
  explicit State(Options o) : options(std::move(o)) {}

  // Every member function below runs with `mutex` held.

  Group& GroupOf(const std::string& key) {
    std::unique_ptr<Group>& g = groups[key];
    if (!g) {
      g = std::make_unique<Group>();
      g->key = key;
    }
    return *g;
  }

  void DropIfUnused(Group& g) {
    if (g.open == 0 && g.waiters.empty() && g.idle.empty()) groups.erase(g.key);
  }

  // The waiter's task resumes on its own executor; the cancel is posted
  // there because a timer belongs to its executor's thread.
  static void Wake(Waiter* w) {
    w->woken = true;
    asio::post(w->executor, [timer = w->timer] { timer->cancel(); });
  }

  // A session back from its mail and fit for another: to the first waiter,
  // else onto the idle list. A waiter that wants a new session gets the
  // place of this one, which ends.
  void GiveBack(std::shared_ptr<Session> s) {
    Group& g = *s->group;
    if (!g.waiters.empty()) {
      Waiter* w = g.waiters.front();
      g.waiters.pop_front();
      if (w->fresh) {
        End(std::move(s), true);
        w->place = true;
      } else {
        w->session = std::move(s);
      }
      Wake(w);
      return;
    }
    s->phase = Phase::kIdle;
    s->idle_since = Clock::now();
    g.idle.push_back(std::move(s));
  }

  // The session ends (with QUIT when `quit`): it gives up its place at
  // once, so no mail waits for its QUIT; its keeper ends it outside the
  // count. `keep_place` hands the place to the mail instead.
  void Close(Session& s, bool quit, bool keep_place = false) {
    s.phase = Phase::kClosing;
    s.quit = quit;
    if (s.keeps_place) {
      s.keeps_place = false;
      if (!keep_place) FreePlace(*s.group);
    }
  }

  // Close, and the keeper is told at once (on the home thread, where its
  // timer belongs) rather than at the end of its wait.
  void End(std::shared_ptr<Session> s, bool keep_place) {
    Close(*s, true, keep_place);
    asio::post(s->home, [s] {
      if (s->timer != nullptr) s->timer->cancel();
    });
  }

  // A place given up: to the first waiter, else the group shrinks.
  void FreePlace(Group& g) {
    if (!g.waiters.empty()) {
      Waiter* w = g.waiters.front();
      g.waiters.pop_front();
      w->place = true;
      Wake(w);
      return;
    }
    --g.open;
    --open;
    DropIfUnused(g);
  }

  const Options options;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Group>> groups;
  std::size_t open = 0;  // places taken in every group
};

namespace {

using State = SessionPool::State;

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), size);
}

// The group of a relay and account. Each part is length-prefixed, so no
// two accounts share a key; the password enters as its digest only.
std::string KeyOf(const Relay& relay) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(relay.server);
  add(std::to_string(relay.port()));
  add(relay.user);
  if (relay.auth != nullptr) {
    add(relay.auth->identity);
    add(relay.auth->username);
    add(relay.auth->host);
    add(Sha256(relay.auth->password));
  }
  return key;
}

// What a mail holds of its group: a place to open a session in, or a
// session taken for it. Given up on destruction if still held: the place
// is freed; a session (never handed to its transaction) is closed.
class Lease {
 public:
  Lease(std::shared_ptr<State> state, Group* group) : state_(std::move(state)), group_(group) {}
  Lease(Lease&& o) noexcept
      : state_(std::move(o.state_)), group_(o.group_), session_(std::move(o.session_)),
        place_(std::exchange(o.place_, false)), reused_(o.reused_) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (!state_ || (!place_ && !session_)) return;
    std::lock_guard lock(state_->mutex);
    if (place_) state_->FreePlace(*group_);
    if (session_) {
      state_->End(std::move(session_), false);
    }
  }

  void HoldPlace() { place_ = true; }
  void HoldSession(std::shared_ptr<Session> s, bool reused) {
    place_ = false;  // an opened session keeps the place it was opened in
    session_ = std::move(s);
    reused_ = reused;
  }
  bool place() const { return place_; }
  bool reused() const { return reused_; }
  Group* group() const { return group_; }
  // The session, now the transaction's to give back.
  std::shared_ptr<Session> Take() { return std::move(session_); }

 private:
  std::shared_ptr<State> state_;
  Group* group_;
  std::shared_ptr<Session> session_;
  bool place_ = false;
  bool reused_ = false;
};

// Takes the group's idle session or a place, or waits for one. `fresh`
// takes a place only, ending the least recently used idle session for it
// when the group is full.
asio::awaitable<Lease> Acquire(std::shared_ptr<State> state, const std::string& key, bool fresh) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, Clock::time_point::max());
  Waiter waiter;
  waiter.executor = executor;
  waiter.timer = &timer;
  waiter.fresh = fresh;
  Group* group;
  {
    std::lock_guard lock(state->mutex);
    group = &state->GroupOf(key);
    if (!fresh && !group->idle.empty()) {
      std::shared_ptr<Session> s = std::move(group->idle.back());
      group->idle.pop_back();
      s->phase = Phase::kBusy;
      Lease lease(state, group);
      lease.HoldSession(std::move(s), true);
      co_return lease;
    }
    if (group->open < state->options.sessions) {
      ++group->open;
      ++state->open;
      Lease lease(state, group);
      lease.HoldPlace();
      co_return lease;
    }
    if (fresh && !group->idle.empty()) {
      std::shared_ptr<Session> oldest = std::move(group->idle.front());
      group->idle.erase(group->idle.begin());
      state->End(std::move(oldest), true);
      Lease lease(state, group);
      lease.HoldPlace();
      co_return lease;
    }
    group->waiters.push_back(&waiter);
  }

  // Should this task be destroyed while it waits (its io_context goes
  // away), it leaves the queue, or passes on what it was handed.
  struct Queued {
    State* state;
    Group* group;
    Waiter* waiter;
    bool done = false;
    ~Queued() {
      if (done) return;
      std::lock_guard lock(state->mutex);
      auto it = std::find(group->waiters.begin(), group->waiters.end(), waiter);
      if (it != group->waiters.end()) {
        group->waiters.erase(it);
        state->DropIfUnused(*group);
      } else if (waiter->session) {
        state->GiveBack(std::move(waiter->session));
      } else if (waiter->place) {
        state->FreePlace(*group);
      }
    }
  } queued{state.get(), group, &waiter};

  for (;;) {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    if (waiter.woken) break;
  }
  queued.done = true;
  Lease lease(state, group);
  if (waiter.session) {
    lease.HoldSession(std::move(waiter.session), true);
  } else {
    lease.HoldPlace();
  }
  co_return lease;
}

// Owns, for the keeper's frame, what an open session holds of its home:
// the connection is closed and the place freed when the frame ends, on the
// home thread or when the home io_context is destroyed with it.
struct KeeperHold {
  KeeperHold(std::shared_ptr<State> st, std::shared_ptr<Session> s)
      : state(std::move(st)), session(std::move(s)) {}
  KeeperHold(KeeperHold&& o) noexcept : state(std::move(o.state)), session(std::move(o.session)) {}
  KeeperHold& operator=(KeeperHold&&) = delete;
  ~KeeperHold() {
    if (!session) return;
    session->timer = nullptr;
    session->client.reset();
    std::lock_guard lock(state->mutex);
    if (session->keeps_place) {
      session->keeps_place = false;
      state->FreePlace(*session->group);
    }
  }

  std::shared_ptr<State> state;
  std::shared_ptr<Session> session;
};

// Runs on the session's home for as long as it is open: ends it when it
// has been idle for the idle time, or when its last mail asked for that.
asio::awaitable<void> Keep(KeeperHold hold) {
  Session& s = *hold.session;
  State& state = *hold.state;
  asio::steady_timer timer(s.home);
  s.timer = &timer;
  bool quit = false;
  for (;;) {
    Clock::time_point deadline;
    {
      std::lock_guard lock(state.mutex);
      if (s.phase == Phase::kClosing) {
        quit = s.quit;
        break;
      }
      Clock::time_point now = Clock::now();
      if (s.phase == Phase::kIdle && now - s.idle_since >= state.options.idle) {
        std::vector<std::shared_ptr<Session>>& idle = s.group->idle;
        idle.erase(std::find_if(idle.begin(), idle.end(),
                                [&s](const std::shared_ptr<Session>& p) { return p.get() == &s; }));
        state.Close(s, true);
        quit = true;
        break;
      }
      deadline = (s.phase == Phase::kIdle ? s.idle_since : now) + state.options.idle;
    }
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s.timer = nullptr;
  if (quit && s.client) {
    if (Error e = co_await s.client->Quit(); e.failed()) {
      platform::log::Printf("smtp quit {} error : {} \n", s.client->host(), e.text());
    }
  }
}

std::shared_ptr<Session> Start(const std::shared_ptr<State>& state, Group* group,
                               const asio::any_io_executor& home, Client client) {
  auto s = std::make_shared<Session>(group, home);
  s->client.emplace(std::move(client));
  asio::co_spawn(home, Keep(KeeperHold(state, s)), asio::detached);
  return s;
}

struct Outcome {
  Delivery delivery;
  bool replaced = false;  // the session was dead: its place is the mail's again
};

// One mail's transaction on its session, on the session's home; then the
// session goes back, is closed, or (dead before the end of data, and
// `replaceable`) gives its place to the mail for a fresh session.
asio::awaitable<Outcome> RunMail(std::shared_ptr<State> state, std::shared_ptr<Session> s,
                                 bool replaceable, const Relay& relay,
                                 const std::vector<std::string>& to, const std::string& message) {
  Outcome out;
  Client& client = *s->client;
  if (replaceable && Clock::now() - s->last_used >= state->options.probe_after) {
    std::optional<std::string> chunking = co_await client.Extension("CHUNKING");
    if (chunking) {
      if (Error e = co_await client.Reset(); e.failed()) {
        client.Close();
        {
          std::lock_guard lock(state->mutex);
          state->Close(*s, false, true);  // the mail opens its fresh session in it
        }
        if (s->timer != nullptr) s->timer->cancel();
        out.replaced = true;
        co_return out;
      }
    }
  }
  Transaction t = co_await client.Send(relay.user, to, message, relay.before_end);
  s->last_used = Clock::now();
  ++s->mails;
  out.delivery = TransactionDelivery(relay, t);
  bool keep = s->mails < state->options.mails_per_session;
  bool quit = true;
  if (t.session_lost) {
    client.Close();
    keep = false;
    quit = false;
    // Only a session that died under the mail (no reply, or 421) is
    // replaced; a refusal after which the client closed the session itself
    // is the mail's own outcome. Nothing is tried again once the end of
    // the message went out.
    // A MAIL answered 421 started no transaction, so the message cannot
    // have been taken even when BDAT LAST went in the same flight.
    out.replaced = replaceable && ((!t.end_sent && (t.code() == 0 || t.code() == 421)) ||
                                   (t.step == platform::smtp::Step::kMail && t.code() == 421));
  } else if (!t.ok()) {
    if (Error e = co_await client.Reset(); e.failed()) {
      client.Close();
      keep = false;
      quit = false;
    }
  }
  {
    std::lock_guard lock(state->mutex);
    if (keep) {
      state->GiveBack(s);
    } else {
      state->Close(*s, quit, out.replaced);  // a replaced one's place is the mail's
    }
  }
  if (!keep && s->timer != nullptr) s->timer->cancel();  // the keeper ends it now
  co_return out;
}

}  // namespace

SessionPool::SessionPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

SessionPool::~SessionPool() = default;

std::size_t SessionPool::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

asio::awaitable<Delivery> SessionPool::Deliver(const Relay& relay,
                                               const std::vector<std::string>& to,
                                               const std::string& message, bool fresh) const {
  std::shared_ptr<State> state = state_;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Lease lease = co_await Acquire(state, KeyOf(relay), fresh);
  for (;;) {
    if (lease.place()) {
      Delivery failure;
      Result<Client> opened =
          co_await OpenSession(relay, state->options.client, state->options.limits, failure);
      if (!opened.ok()) co_return failure;  // the lease frees the place
      lease.HoldSession(Start(state, lease.group(), executor, std::move(*opened)), false);
    }
    bool replaceable = lease.reused();
    std::shared_ptr<Session> s = lease.Take();
    Outcome out;
    if (s->home == executor) {
      out = co_await RunMail(state, s, replaceable, relay, to, message);
    } else {
      out = co_await asio::co_spawn(s->home, RunMail(state, s, replaceable, relay, to, message),
                                    asio::use_awaitable);
    }
    if (!out.replaced) co_return out.delivery;
    lease.HoldPlace();
  }
}

}  // namespace mail
