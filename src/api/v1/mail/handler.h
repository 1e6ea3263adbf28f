// SendMailHandler: the handler of "/notification/mail/send".
//
// Reads the JSON request body, tests every recipient of every mail, hands
// each passing mail to sendSMTPMail one after another (with session reuse:
// once every mail is tested, up to Channel::parallel() at once), and answers
// one JSON reply with an outcome per mail in the request's order. Every
// reply has status 200. Each mail's outcome goes to the channel's Observer.
//
// With an IdempotencyStore, a request with an Idempotency-Key header runs
// at most once per key (idempotency_store.h): a second one with the same
// body gets the first one's reply again, status and body byte for byte,
// with "Idempotent-Replayed: true"; each mail's outcome is recorded as soon
// as it is known, so that the retry of a request whose replica died sends
// only the mails without one. Its other answers, all with the route's
// reply shape: 400 "invalid idempotency key: WHY", 400 "request body
// incomplete" for a body that did not arrive whole (no key claimed, no
// mail sent), 422 for another body, 409 while the key's request runs, 503
// "idempotency store unreachable: TEXT" or "idempotency store full: ..."
// (no mail sent). The reply goes out once it is stored.
//
// With a queue (queueing.h), a request that asks for it, or every request
// with queue.mode "always", has its passing mails stored and is answered
// 202 at once; a worker delivers them later.
//
// The handler holds the mail channel it sends through; copies share it, so
// a copy may be registered as a route's platform::http::Handler. It may be
// called from any serving thread, concurrently.
#ifndef MAILNOTIFY_API_V1_MAIL_HANDLER_H_
#define MAILNOTIFY_API_V1_MAIL_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/idempotency/idempotency.h"
#include "api/v1/mail/idempotency/idempotency_store.h"
#include "api/v1/mail/queue/intake.h"
#include "platform/http/server.h"
#include "platform/tokens/lease_tokens.h"

namespace mail {

class SendMailHandler {
 public:
  // `keys`: null to ignore the Idempotency-Key header.
  // `queue`: null to send every request's mails before the reply.
  explicit SendMailHandler(std::shared_ptr<const Channel> channel,
                           std::shared_ptr<IdempotencyStore> keys = nullptr,
                           std::shared_ptr<const queue::Intake> queue = nullptr);

  boost::asio::awaitable<void> operator()(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  std::shared_ptr<const Channel> channel_;
  std::shared_ptr<IdempotencyStore> keys_;
  std::shared_ptr<platform::LeaseTokens> tokens_;  // with keys_
  std::shared_ptr<const queue::Intake> queue_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_HANDLER_H_
