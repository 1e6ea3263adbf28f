// RequestsHandler: the queued requests' status and cancel route,
// "/notification/mail/requests/ID".
//
// GET answers the request's document:
//   {"id", "requestId", "mails": [{"id", "callbackParameter", "to",
//    "status", "attempts", "nextAttemptAt", "reply": {"code", "text"},
//    "updatedAt"}]}
// with times in RFC 3339 (UTC) and "nextAttemptAt" "" when none is due.
// DELETE cancels the request's mails that have not started (queued,
// scheduled, deferred) and answers the same document. An unknown id gets
// 404, another method 405, a store out of reach 503, each with the mail
// route's reply shape.
#ifndef MAILNOTIFY_API_V1_MAIL_REQUESTS_H_
#define MAILNOTIFY_API_V1_MAIL_REQUESTS_H_

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/v1/mail/queue/store.h"
#include "platform/http/server.h"

namespace mail {

class RequestsHandler {
 public:
  explicit RequestsHandler(std::shared_ptr<queue::Store> store) : store_(std::move(store)) {}

  boost::asio::awaitable<void> operator()(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  std::shared_ptr<queue::Store> store_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_REQUESTS_H_
