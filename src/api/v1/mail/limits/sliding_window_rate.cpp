#include "api/v1/mail/limits/sliding_window_rate.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mail {

namespace asio = boost::asio;
using Clock = SendRate::Clock;

SlidingWindowRate::SlidingWindowRate(Options options) : options_(options) {
  options_.mails = std::max<std::size_t>(options_.mails, 1);
  options_.max_accounts = std::max<std::size_t>(options_.max_accounts, 1);
}

SlidingWindowRate::~SlidingWindowRate() = default;

std::size_t SlidingWindowRate::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

SlidingWindowRate::Account* SlidingWindowRate::Find(const std::string& key, Clock::time_point now) {
  auto it = accounts_.find(key);
  if (it != accounts_.end()) return &it->second;
  if (accounts_.size() >= options_.max_accounts) return nullptr;
  it = accounts_.try_emplace(key).first;
  Account& a = it->second;
  a.key = &it->first;
  a.last_use = now;
  by_use_.push_back(a);
  return &a;
}

void SlidingWindowRate::Used(Account& a, Clock::time_point now) {
  a.last_use = now;
  by_use_.erase(by_use_.iterator_to(a));
  by_use_.push_back(a);
}

// Every start of an account unused for a window has left the window, so
// its record says nothing any more. The least recently used come first,
// which makes this cost what it drops; one still waited for or paused
// counts as used now.
void SlidingWindowRate::Forget(Clock::time_point now) {
  while (!by_use_.empty() && now - by_use_.front().last_use >= options_.window) {
    Account& a = by_use_.front();
    if (!a.queue.empty() || now < a.paused_until) {
      Used(a, now);
      continue;
    }
    by_use_.pop_front();
    accounts_.erase(accounts_.find(*a.key));
  }
}

bool SlidingWindowRate::Eligible(const Account& a, Clock::time_point now) const {
  if (now < a.paused_until) return false;
  return a.starts.size() < options_.mails || now - a.starts[a.oldest] >= options_.window;
}

void SlidingWindowRate::Record(Account& a, Clock::time_point now) {
  const std::size_t mails = options_.mails;
  if (a.starts.size() < mails) {
    if (a.starts.size() == a.starts.capacity()) {
      a.starts.reserve(std::min(mails, std::max<std::size_t>(1, 2 * a.starts.capacity())));
    }
    a.starts.push_back(now);
  } else {
    a.starts[a.oldest] = now;
    a.oldest = (a.oldest + 1) % mails;
  }
  Used(a, now);
}

SlidingWindowRate::Step SlidingWindowRate::Next(Account& a, const TurnQueue::Waiter& w,
                                                Clock::time_point deadline, Clock::time_point now) {
  Step step;
  const bool first = a.queue.First(&w);
  if (first && Eligible(a, now)) {
    a.queue.Pop();  // the next may start at once as well
    Record(a, now);
    return step;
  }
  if (now >= deadline) {
    a.queue.Leave(&w);
    step.error = platform::Error(fmt::format("no turn within {}s", options_.max_wait.count()));
    return step;
  }
  step.wait = true;
  step.until = deadline;
  if (first) {
    Clock::time_point turn =
        a.starts.size() < options_.mails ? now : a.starts[a.oldest] + options_.window;
    step.until = std::min(std::max(turn, a.paused_until), deadline);
  }
  return step;
}

SlidingWindowRate::Step SlidingWindowRate::Arrive(const std::string& key,
                                                  const std::shared_ptr<TurnQueue::Waiter>& w,
                                                  Clock::time_point deadline, Account*& account) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  Forget(now);
  account = Find(key, now);
  Step step;
  if (account == nullptr) {
    step.error = platform::Error(
        fmt::format("more than {} relay accounts in use", options_.max_accounts));
    return step;
  }
  if (account->queue.empty() && Eligible(*account, now)) {
    Record(*account, now);
    return step;
  }
  account->queue.Push(w);
  return Next(*account, *w, deadline, now);
}

SlidingWindowRate::Step SlidingWindowRate::Look(Account& a, const TurnQueue::Waiter& w,
                                                Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  return Next(a, w, deadline, Clock::now());
}

asio::awaitable<platform::Error> SlidingWindowRate::Take(std::string key,
                                                         Clock::time_point deadline) {
  auto waiter = std::make_shared<TurnQueue::Waiter>(co_await asio::this_coro::executor);
  Account* account = nullptr;
  Step step = Arrive(key, waiter, deadline, account);
  if (!step.wait) co_return step.error;
  // A queued account is never forgotten, so `account` stays valid.
  QueuedTurn queued(mutex_, account->queue, waiter.get());
  for (;;) {
    co_await Sleep(*waiter, step.until);
    step = Look(*account, *waiter, deadline);
    if (!step.wait) break;
  }
  queued.Done();
  co_return step.error;
}

void SlidingWindowRate::Pause(const std::string& key, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  Forget(now);
  if (Account* a = Find(key, now)) a->paused_until = std::max(a->paused_until, until);
}

}  // namespace mail
