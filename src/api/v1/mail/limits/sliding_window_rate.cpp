/*
 * Limits starts per account from memory alone, with a ring of recent start times and a queue for
 * each account. Take calls Arrive, which starts the mail at once, refuses it or queues it; a
 * queued mail then alternates Sleep and Look until Next gives it a turn or its deadline passes.
 * Record is the one place where a start is counted, and mutex_ guards the queues, rings and
 * pauses.
 */
#include "api/v1/mail/limits/sliding_window_rate.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

namespace mail {

namespace asio = boost::asio;
using Clock = SendRate::Clock;

namespace {

// With 0 mails Eligible would read an empty ring and Record would take a remainder by zero, so the
// limits are raised before they are used.
SlidingWindowRate::Options AtLeastOne(SlidingWindowRate::Options o) {
  o.mails = std::max<std::size_t>(o.mails, 1);
  o.max_accounts = std::max<std::size_t>(o.max_accounts, 1);
  return o;
}

}  // namespace

SlidingWindowRate::SlidingWindowRate(Options options)
    : options_(AtLeastOne(options)), accounts_(options_.window, options_.max_accounts) {}

SlidingWindowRate::~SlidingWindowRate() = default;

std::size_t SlidingWindowRate::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

bool SlidingWindowRate::Eligible(const Window& w, Clock::time_point now) const {
  if (now < w.paused_until) return false;
  // The ring is read only once it is full. With 2 mails per 1000 ms and starts at 0 and 400, the
  // next may start at 1000 but not at 999.
  return w.starts.size() < options_.mails || now - w.starts[w.oldest] >= options_.window;
}

void SlidingWindowRate::Record(Account& a, Clock::time_point now) {
  const std::size_t mails = options_.mails;
  std::vector<Clock::time_point>& starts = a.state.starts;
  if (starts.size() < mails) {
    if (starts.size() == starts.capacity()) {
      // Capacity doubles but stops at the limit: for 5 mails it asks for 1, 2, 4, then 5.
      starts.reserve(std::min(mails, std::max<std::size_t>(1, 2 * starts.capacity())));
    }
    starts.push_back(now);
  } else {
    // The new start replaces the oldest, and the slot after it becomes the oldest: with 3 mails
    // the index goes 0, 1, 2, 0.
    starts[a.state.oldest] = now;
    a.state.oldest = (a.state.oldest + 1) % mails;
  }
  accounts_.Used(a, now);
}

SlidingWindowRate::Step SlidingWindowRate::Next(Account& a, const TurnQueue::Waiter& w,
                                                Clock::time_point deadline, Clock::time_point now) {
  Step step;
  Window& window = a.state;
  const bool first = window.queue.First(&w);
  // Tested before the deadline, so a first mail that wakes right at its deadline still starts if
  // there is room.
  if (first && Eligible(window, now)) {
    window.queue.Pop();  // the next may start at once as well
    Record(a, now);
    return step;
  }
  if (now >= deadline) {
    window.queue.Leave(&w);
    step.error = NoTurnWithin(options_.max_wait);
    return step;
  }
  step.wait = true;
  step.until = deadline;
  if (first) {
    // With slots free only a pause can hold the first back, so paused_until decides below.
    Clock::time_point turn = window.starts.size() < options_.mails
                                 ? now
                                 : window.starts[window.oldest] + options_.window;
    step.until = std::min(std::max(turn, window.paused_until), deadline);
  }
  return step;
}

SlidingWindowRate::Step SlidingWindowRate::Arrive(const std::string& key,
                                                  const std::shared_ptr<TurnQueue::Waiter>& w,
                                                  Clock::time_point deadline, Account*& account) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  accounts_.Forget(now);
  account = accounts_.Find(key, now);
  Step step;
  if (account == nullptr) {
    step.error = accounts_.Full();
    return step;
  }
  // Only an empty queue allows this shortcut, or a newcomer would overtake mails already waiting.
  if (account->state.queue.empty() && Eligible(account->state, now)) {
    Record(*account, now);
    return step;
  }
  account->state.queue.Push(w);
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
  QueuedTurn queued(mutex_, account->state.queue, waiter.get());
  for (;;) {
    co_await Sleep(*waiter, step.until);
    step = Look(*account, *waiter, deadline);
    if (!step.wait) break;
  }
  // Next has already taken the waiter out of the queue, so the guard has nothing left to do.
  queued.Done();
  co_return step.error;
}

void SlidingWindowRate::Pause(const std::string& key, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  accounts_.Forget(now);
  if (Account* a = accounts_.Find(key, now)) {
    a->state.paused_until = std::max(a->state.paused_until, until);
  }
}

}  // namespace mail
