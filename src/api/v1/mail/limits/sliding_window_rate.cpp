#include "api/v1/mail/limits/sliding_window_rate.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace mail {

namespace asio = boost::asio;
using Clock = SendRate::Clock;

namespace {

// A mail waiting for its turn. Shared with the notices posted to it, so
// its timer outlives a notice that arrives after it got its turn.
struct Waiter {
  explicit Waiter(asio::any_io_executor e) : executor(std::move(e)), timer(executor) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched on `executor` only
};

}  // namespace

struct SlidingWindowRate::Account {
  std::string key;
  std::deque<Clock::time_point> starts;  // the last `mails` starts, oldest first
  Clock::time_point paused_until;
  std::deque<std::shared_ptr<Waiter>> waiters;  // first come first
};

namespace {

using Account = SlidingWindowRate::Account;

bool Eligible(const Account& a, std::size_t mails, Clock::duration window, Clock::time_point now) {
  if (now < a.paused_until) return false;
  return a.starts.size() < mails || now - a.starts.front() >= window;
}

Clock::time_point NextTurn(const Account& a, std::size_t mails, Clock::duration window,
                           Clock::time_point now) {
  Clock::time_point t = a.starts.size() < mails ? now : a.starts.front() + window;
  return std::max(t, a.paused_until);
}

void Record(Account& a, std::size_t mails, Clock::time_point now) {
  a.starts.push_back(now);
  if (a.starts.size() > mails) a.starts.pop_front();
}

// The first waiter looks again: it may start now, or must wait until
// another time. The timer belongs to the waiter's thread, so the cancel
// runs there.
void Notify(const Account& a) {
  if (a.waiters.empty()) return;
  std::shared_ptr<Waiter> w = a.waiters.front();
  asio::post(w->executor, [w] { w->timer.cancel(); });
}

// Removes `w` from the queue; the next waiter looks again when `w` led it.
void Leave(Account& a, const Waiter* w) {
  auto it = std::find_if(a.waiters.begin(), a.waiters.end(),
                         [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
  if (it == a.waiters.end()) return;
  const bool first = it == a.waiters.begin();
  a.waiters.erase(it);
  if (first) Notify(a);
}

}  // namespace

SlidingWindowRate::SlidingWindowRate(Options options) : options_(options) {
  if (options_.mails == 0) options_.mails = 1;
}

SlidingWindowRate::~SlidingWindowRate() = default;

std::size_t SlidingWindowRate::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

SlidingWindowRate::Account& SlidingWindowRate::AccountOf(const std::string& key) {
  std::unique_ptr<Account>& a = accounts_[key];
  if (!a) {
    a = std::make_unique<Account>();
    a->key = key;
  }
  return *a;
}

void SlidingWindowRate::Forget(Account& a, Clock::time_point now) {
  if (!a.waiters.empty() || now < a.paused_until) return;
  if (!a.starts.empty() && now - a.starts.back() < options_.window) return;
  accounts_.erase(a.key);
}

asio::awaitable<platform::Error> SlidingWindowRate::Take(std::string key,
                                                         Clock::time_point deadline) {
  const std::size_t mails = options_.mails;
  const Clock::duration window = options_.window;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  Account* account;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // Accounts not used for a window are dropped while others are asked
    // for, so their number never grows past the accounts in use.
    if (accounts_.size() >= sweep_at_) {
      for (auto it = accounts_.begin(); it != accounts_.end();) {
        Account& a = *(it++)->second;
        if (a.key != key) Forget(a, now);
      }
      sweep_at_ = std::max<std::size_t>(64, 2 * accounts_.size());
    }
    account = &AccountOf(key);
    if (account->waiters.empty() && Eligible(*account, mails, window, now)) {
      Record(*account, mails, now);
      co_return platform::Error();
    }
    account->waiters.push_back(waiter);
  }

  // Should this task be destroyed while it waits, it leaves the queue.
  struct Queued {
    SlidingWindowRate* rate;
    Account* account;
    Waiter* waiter;
    bool done = false;
    ~Queued() {
      if (done) return;
      std::lock_guard lock(rate->mutex_);
      Leave(*account, waiter);
    }
  } queued{this, account, waiter.get()};

  for (;;) {
    Clock::time_point wake;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      Account& a = *account;
      const bool first = a.waiters.front() == waiter;
      if (first && Eligible(a, mails, window, now)) {
        a.waiters.pop_front();
        Record(a, mails, now);
        Notify(a);  // the next may start at once as well
        queued.done = true;
        co_return platform::Error();
      }
      if (now >= deadline) {
        Leave(a, waiter.get());
        queued.done = true;
        co_return platform::Error(fmt::format("no turn within {}s", options_.max_wait.count()));
      }
      wake = first ? std::min(NextTurn(a, mails, window, now), deadline) : deadline;
    }
    waiter->timer.expires_at(wake);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void SlidingWindowRate::Pause(const std::string& key, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  Account& a = AccountOf(key);
  a.paused_until = std::max(a.paused_until, until);
}

}  // namespace mail
