// WebhookSender: posts the outbox's events to the webhook's URL, on a
// thread and io_context of its own.
//
// Every `poll` it takes the due events (at most `parallel`, each under a
// lease longer than a try) and posts each as JSON with the headers
// webhook-id (the event's, the same on every try), webhook-timestamp (the
// try's, in seconds) and webhook-signature (webhook_signature.h). A 2xx
// reply ends the event, and so does 410 (the receiver wants no more);
// anything else, or no reply within `limit` (lookup, connect, TLS and
// exchange), is tried again after NextWebhookTry's wait until the event is
// given up. The key is never logged.
//
// Start begins; Join stops taking events, lets the tries on their way end,
// and ends the thread. The outbox must outlive the sender.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_WEBHOOK_SENDER_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_WEBHOOK_SENDER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/v1/mail/queue/backoff.h"
#include "api/v1/mail/queue/outbox.h"
#include "platform/https/url.h"

namespace mail::queue {

// How a try ended, for whoever watches (the metrics); called on the
// sender's thread.
class WebhookObserver {
 public:
  virtual ~WebhookObserver() = default;
  // "delivered", "gone" (410), "retry" or "expired" (given up).
  virtual void WebhookTried(const char* result) = 0;
  virtual void WebhookBacklog(std::uint64_t events) = 0;
};

class WebhookSender {
 public:
  struct Options {
    platform::https::Url url;
    std::string key;  // the secret's decoded bytes
    WebhookRules rules;
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds limit{10000};
    std::size_t parallel = 16;
  };

  WebhookSender(Outbox& outbox, Options options, WebhookObserver* observer = nullptr);
  ~WebhookSender();  // Join
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  void Start();
  void Join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_WEBHOOK_SENDER_H_
