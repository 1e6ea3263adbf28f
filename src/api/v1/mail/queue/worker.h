// Worker: delivers queued mails in the background, on a thread and
// io_context of its own.
//
// It claims due mails in batches under a lease, renewed every third of it
// while the mail is on its way, at most `parallel` on their way at once, hands each to the Sender (the mail route's channel,
// with its reuse, send rate, OAuth2 and failover), and records the
// outcome: sent; failed at once on a final failure (a 5xx, a bad field);
// deferred with backoff on a temporary one (delivery/retry_rules.h) until
// its lifetime is over, then failed with "error: gave up after N attempts
// in S s: TEXT"; in-doubt when the end of its data went out without a
// reply, never sent again. Before the end of a mail's data goes out the
// mail is marked in the store, so that a process killed then leaves it
// in-doubt rather than sends it twice.
//
// It looks for due mails every `poll`, and at once after Wake (a mail was
// stored). Finished records older than `keep` are purged now and then.
//
// Start runs Recover, then the loop. StopClaiming (any thread, returns at
// once) stops claiming; Join waits for the mails on their way to finish
// and ends the thread. The store and sender must outlive the worker.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_WORKER_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_WORKER_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/v1/mail/delivery/session.h"
#include "api/v1/mail/queue/backoff.h"
#include "api/v1/mail/queue/store.h"
#include "platform/smtp/client.h"

namespace mail::queue {

// Delivers one claimed mail; `before_end` goes to the SMTP transaction.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual boost::asio::awaitable<Delivery> Send(const ClaimedMail& mail,
                                                const platform::smtp::BeforeEnd& before_end) = 0;
};

// What the worker tells whoever watches it (the metrics); called on the
// worker's thread.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Attempted(const std::string& status) = 0;  // an attempt ended with this status
  virtual void Counted(const Store::Counts& counts, std::int64_t now) = 0;
  virtual void StoreFailed() = 0;
};

class Worker {
 public:
  struct Options {
    BackoffRules backoff;
    std::chrono::milliseconds lease{300000};
    std::chrono::milliseconds keep{604800000};
    std::chrono::milliseconds poll{200};
    std::chrono::milliseconds count_every{2000};  // how often the counts go to the observer
    std::size_t parallel = 64;
  };

  Worker(Store& store, Sender& sender, Options options, Observer* observer = nullptr);
  ~Worker();  // Join
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  void Wake();
  void StopClaiming();
  void Join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_WORKER_H_
