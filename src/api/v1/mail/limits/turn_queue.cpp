/*
 * Keeps waiters in arrival order and wakes the new front whenever the old one leaves, by
 * cancelling the timer it sleeps on.
 */
#include "api/v1/mail/limits/turn_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace mail {

namespace asio = boost::asio;

TurnQueue::Waiter::Waiter(asio::any_io_executor e) : executor(std::move(e)), timer(executor) {}

void TurnQueue::Pop() {
  waiters_.pop_front();
  WakeFirst();
}

void TurnQueue::Leave(const Waiter* w) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
  if (it == waiters_.end()) return;
  const bool first = it == waiters_.begin();
  waiters_.erase(it);
  if (first) WakeFirst();
}

// The timer belongs to the waiter's thread, so the cancel runs there.
void TurnQueue::WakeFirst() const {
  if (waiters_.empty()) return;
  std::shared_ptr<Waiter> w = waiters_.front();
  asio::post(w->executor, [w] { w->timer.cancel(); });
}

asio::awaitable<void> Sleep(TurnQueue::Waiter& w, TurnQueue::Clock::time_point until) {
  w.timer.expires_at(until);
  // as_tuple hands a cancelled wait back as a value instead of throwing, so a wake returns just as
  // an expiry does.
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

QueuedTurn::~QueuedTurn() {
  // After Done neither the mutex nor the queue is touched, as the queue may be gone.
  if (waiter_ == nullptr) return;
  std::lock_guard lock(mutex_);
  queue_.Leave(waiter_);
}

}  // namespace mail
