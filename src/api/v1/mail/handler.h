// SendMailHandler: the handler of "/notification/mail/send".
//
// Reads the JSON request body, tests every recipient of every mail, hands
// each passing mail to sendSMTPMail one after another (with session reuse:
// once every mail is tested, up to Channel::parallel() at once), and answers
// one JSON reply with an outcome per mail in the request's order. Every
// reply has status 200. Each mail's outcome goes to the channel's Observer.
//
// The handler holds the mail channel it sends through; copies share it, so
// a copy may be registered as a route's platform::http::Handler. It may be
// called from any serving thread, concurrently.
#ifndef MAILNOTIFY_API_V1_MAIL_HANDLER_H_
#define MAILNOTIFY_API_V1_MAIL_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api/v1/mail/channel.h"
#include "platform/http/server.h"

namespace mail {

class SendMailHandler {
 public:
  explicit SendMailHandler(std::shared_ptr<const Channel> channel);

  boost::asio::awaitable<void> operator()(platform::http::ResponseWriter& w,
                                          platform::http::Request& r) const;

 private:
  std::shared_ptr<const Channel> channel_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_HANDLER_H_
