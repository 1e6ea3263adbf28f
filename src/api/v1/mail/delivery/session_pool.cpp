#include "api/v1/mail/delivery/session_pool.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "api/v1/mail/delivery/places.h"
#include "platform/log/log.h"

namespace mail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::Result;
using platform::smtp::Client;
using platform::smtp::Transaction;

using session_pool::Grant;
using session_pool::Group;
using session_pool::Places;
using session_pool::Session;
using session_pool::Waiter;
using Stage = Session::Stage;

// Every lock of `mutex` is taken in a plain function below, never in a
// coroutine's body: GCC 12 may destroy a guard twice when a co_return
// leaves its scope, and a guard held across a co_await would block the
// thread's other tasks.
struct SessionPool::State {
  explicit State(Options o) : options(std::move(o)), places(options.sessions) {}

  const Options options;
  mutable std::mutex mutex;
  Places places;  // under `mutex`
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
// is freed; a session (never handed to its transaction) quits.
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
    if (place_) state_->places.FreePlace(*group_);
    if (session_) state_->places.Quit(session_);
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

Grant TakeOrQueue(State& state, const std::string& key, Waiter* waiter, Group*& group) {
  std::lock_guard lock(state.mutex);
  group = &state.places.GroupOf(key);
  return state.places.Take(*group, waiter);
}

bool Woken(State& state, const Waiter& waiter) {
  std::lock_guard lock(state.mutex);
  return waiter.woken;
}

// Should a waiting task be destroyed (its io_context goes away), it
// leaves the queue, or passes on what it was handed.
struct Queued {
  State* state;
  Group* group;
  Waiter* waiter;
  bool done = false;
  ~Queued() {
    if (done) return;
    std::lock_guard lock(state->mutex);
    state->places.Leave(*group, waiter);
  }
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
  Group* group = nullptr;
  Grant grant = TakeOrQueue(*state, key, &waiter, group);
  Lease lease(state, group);
  if (grant.session) {
    lease.HoldSession(std::move(grant.session), true);
    co_return lease;
  }
  if (grant.place) {
    lease.HoldPlace();
    co_return lease;
  }
  Queued queued{state.get(), group, &waiter};
  for (;;) {
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (Woken(*state, waiter)) break;
  }
  queued.done = true;
  if (waiter.session) {
    lease.HoldSession(std::move(waiter.session), true);
  } else {
    lease.HoldPlace();
  }
  co_return lease;
}

// Owns, for the keeper's frame, what an open session holds of its home:
// the connection is closed and the session with it when the frame ends, on
// the home thread or when the home io_context is destroyed with it.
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
    state->places.Closed(*session, false);
  }

  std::shared_ptr<State> state;
  std::shared_ptr<Session> session;
};

// QUIT, its reply awaited for `limit` at most: then the connection is
// closed, which ends the wait. The bound's handler may run after the reply
// came and the client is gone, so it looks at `done` first.
asio::awaitable<Error> QuitWithin(Client& client, Clock::duration limit) {
  struct Bound {
    explicit Bound(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool done = false;
    bool fired = false;
  };
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto bound = std::make_shared<Bound>(executor);
  bound->timer.expires_after(limit);
  bound->timer.async_wait([bound, &client](const boost::system::error_code& ec) {
    if (ec || bound->done) return;
    bound->fired = true;
    client.Close();
  });
  Error e = co_await client.Quit();
  bound->done = true;
  bound->timer.cancel();
  if (bound->fired) {
    e = Error(fmt::format("smtp: no reply to QUIT within {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  }
  co_return e;
}

enum class KeeperStep { kWait, kQuit, kEnd };

// What the keeper does next, and until when it waits.
KeeperStep NextStep(State& state, Session& s, Clock::time_point& deadline) {
  std::lock_guard lock(state.mutex);
  if (s.stage == Stage::kQuitting) return KeeperStep::kQuit;
  if (s.stage == Stage::kClosed) return KeeperStep::kEnd;
  if (state.places.QuitIfIdleFor(s, state.options.idle)) return KeeperStep::kQuit;
  deadline = (s.stage == Stage::kIdle ? s.idle_since : Clock::now()) + state.options.idle;
  return KeeperStep::kWait;
}

// Runs on the session's home for as long as it is open: ends it when it
// has been idle for the idle time, or when its last mail asked for that.
asio::awaitable<void> Keep(KeeperHold hold) {
  Session& s = *hold.session;
  State& state = *hold.state;
  asio::steady_timer timer(s.home);
  s.timer = &timer;
  KeeperStep step = KeeperStep::kWait;
  for (;;) {
    Clock::time_point deadline;
    step = NextStep(state, s, deadline);
    if (step != KeeperStep::kWait) break;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s.timer = nullptr;
  if (step == KeeperStep::kQuit && s.client) {
    if (Error e = co_await QuitWithin(*s.client, state.options.quit); e.failed()) {
      platform::log::Printf("smtp quit {} error : {} \n", s.client->host(), e.text());
    }
  }
}

std::shared_ptr<Session> Start(const std::shared_ptr<State>& state, Group* group,
                               const asio::any_io_executor& home, Client client) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state->mutex);
    s = state->places.Opened(*group, home);
  }
  s->client.emplace(std::move(client));
  asio::co_spawn(home, Keep(KeeperHold(state, s)), asio::detached);
  return s;
}

// Where a session goes after its mail: back (`keep`), to QUIT, or closed
// (its connection is), its place to the mail with `keep_place`.
void Settle(State& state, const std::shared_ptr<Session>& s, bool keep, bool quit,
            bool keep_place) {
  std::lock_guard lock(state.mutex);
  if (keep) {
    state.places.Back(s);
  } else if (quit) {
    state.places.Quit(s);
  } else {
    state.places.Closed(*s, keep_place);
  }
}

struct Outcome {
  Delivery delivery;
  bool replaced = false;  // the session was dead: its place is the mail's again
  bool asked = false;     // the hook before MAIL was asked
};

// Whether a reused session may carry the mail's flight. With CHUNKING the
// message may leave with its MAIL, after which a mail is never sent again,
// so a session not heard from for a while (since `heard`) must first show
// it is alive: RSET, which moves `heard`. Steady traffic never waits.
asio::awaitable<bool> Alive(const State& state, Client& client, bool replaceable,
                            Clock::time_point& heard) {
  if (!replaceable || Clock::now() - heard < state.options.probe_after) co_return true;
  std::optional<std::string> chunking = co_await client.Extension("CHUNKING");
  if (!chunking) co_return true;
  Error e = co_await client.Reset();
  heard = Clock::now();
  co_return e.ok();
}

// One mail's transaction on its session, on the session's home; then the
// session goes back, is closed, or (dead before the end of data, and
// `replaceable`) gives its place to the mail for a fresh session. `ask`,
// when not null, holds the hook still to be asked before MAIL: here, so
// that nothing but the flight itself comes between it and the relay.
asio::awaitable<Outcome> RunMail(std::shared_ptr<State> state, std::shared_ptr<Session> s,
                                 bool replaceable, const Relay& relay,
                                 const std::vector<std::string>& to, const std::string& message,
                                 const MailHooks* ask) {
  Outcome out;
  Client& client = *s->client;
  Clock::time_point heard = s->last_used;
  bool alive = co_await Alive(*state, client, replaceable, heard);
  if (alive && ask != nullptr) {
    Error refused = co_await ask->before_mail();
    out.asked = true;
    if (refused.failed()) {
      Settle(*state, s, true, false, false);
      out.delivery = Delivery{refused};
      co_return out;
    }
    alive = co_await Alive(*state, client, replaceable, heard);  // the wait was idle time too
  }
  if (!alive) {
    client.Close();
    Settle(*state, s, false, false, true);  // the mail opens its fresh session in it
    if (s->timer != nullptr) s->timer->cancel();
    out.replaced = true;
    co_return out;
  }
  Transaction t = co_await client.Send(relay.user, to, message);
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
  Settle(*state, s, keep, quit, out.replaced);  // a replaced one's place is the mail's
  if (!keep && s->timer != nullptr) s->timer->cancel();  // the keeper ends it now
  co_return out;
}

}  // namespace

SessionPool::SessionPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

SessionPool::~SessionPool() = default;

std::size_t SessionPool::open_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->places.taken();
}

asio::awaitable<Delivery> SessionPool::Deliver(const Relay& relay,
                                               const std::vector<std::string>& to,
                                               const std::string& message, bool fresh,
                                               const MailHooks* hooks) const {
  std::shared_ptr<State> state = state_;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Lease lease = co_await Acquire(state, KeyOf(relay), fresh);
  const MailHooks* ask = hooks != nullptr && hooks->before_mail ? hooks : nullptr;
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
      out = co_await RunMail(state, s, replaceable, relay, to, message, ask);
    } else {
      out = co_await asio::co_spawn(
          s->home, RunMail(state, s, replaceable, relay, to, message, ask), asio::use_awaitable);
    }
    if (out.asked) ask = nullptr;
    if (!out.replaced) co_return out.delivery;
    lease.HoldPlace();
  }
}

}  // namespace mail
