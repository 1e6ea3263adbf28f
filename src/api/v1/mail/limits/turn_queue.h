// TurnQueue: the mails of one relay account waiting for their turn, first
// come, first served.
//
// Each waiter sleeps on a timer of its own, on the executor of the mail
// that waits; only the first of the queue has a reason to look at the
// window, so the others sleep until their deadline or until they lead the
// queue, when WakeFirst (or Leave, or Pop) wakes them. A wake may come
// late or for nothing: a waiter looks again and sleeps on if it must.
//
// A TurnQueue is not locked: its owner's mutex guards it, and every call
// but Sleep is made with that mutex held. Sleep is called without it.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_TURN_QUEUE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_TURN_QUEUE_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace mail {

class TurnQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Shared with the wakes posted to it, so its timer outlives a wake that
  // arrives after it got its turn.
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor e);
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;  // touched on `executor` only
  };

  bool empty() const { return waiters_.empty(); }
  bool First(const Waiter* w) const { return !waiters_.empty() && waiters_.front().get() == w; }
  void Push(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }

  // The first leaves with its turn, and the next looks at once: it may
  // start as well.
  void Pop();
  // `w` leaves without a turn; the next looks again when `w` led it.
  void Leave(const Waiter* w);
  // The first looks again.
  void WakeFirst() const;

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;  // empty: no allocation
};

// Sleeps until `until` or a wake, whichever comes first.
boost::asio::awaitable<void> Sleep(TurnQueue::Waiter& w, TurnQueue::Clock::time_point until);

// Takes a waiter out of its queue should its task be destroyed while it
// waits (its io_context went away), so the next is not held up behind it.
class QueuedTurn {
 public:
  QueuedTurn(std::mutex& mutex, TurnQueue& queue, const TurnQueue::Waiter* w)
      : mutex_(mutex), queue_(queue), waiter_(w) {}
  ~QueuedTurn();
  QueuedTurn(const QueuedTurn&) = delete;
  QueuedTurn& operator=(const QueuedTurn&) = delete;

  // The waiter left the queue by itself (its turn, or its deadline).
  void Done() { waiter_ = nullptr; }

 private:
  std::mutex& mutex_;
  TurnQueue& queue_;
  const TurnQueue::Waiter* waiter_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_TURN_QUEUE_H_
