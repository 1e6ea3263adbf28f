// Observer: what the mail layer tells whoever watches it (the metrics).
//
// The handler reports each mail's outcome once, and each keyed request
// answered without running; the delivery reports the time of each SMTP
// delivery by port (25 or 465), and each retry. Both are called from any
// serving thread, concurrently, so an implementation must be thread-safe
// and cheap: they sit on the path of every mail. A null Observer* means
// nobody watches.
#ifndef MAILNOTIFY_API_V1_MAIL_DELIVERY_OBSERVER_H_
#define MAILNOTIFY_API_V1_MAIL_DELIVERY_OBSERVER_H_

#include <chrono>

namespace mail {

enum class Outcome {
  kSent,            // handed over: the relay accepted the end of data
  kInvalidAddress,  // a recipient failed the address test
  kRefused,         // the server answered a step with a refusal (4xx, 5xx)
  kFailed,          // anything else: a field missing, the channel off, a network or TLS failure
};

// How a request with an Idempotency-Key was answered without being run.
enum class KeyOutcome {
  kReplayed,     // its finished reply again
  kInFlight,     // 409: the key's request is still running
  kOtherBody,    // 422: the key came with another body
  kUnreachable,  // 503: the key's store could not be reached
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void MailDone(Outcome outcome) = 0;
  virtual void SmtpDelivery(int port, std::chrono::steady_clock::duration time) = 0;
  // A mail is to be tried again (retry_rules.h).
  virtual void MailRetried() {}
  virtual void KeyedRequest(KeyOutcome) {}
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_DELIVERY_OBSERVER_H_
