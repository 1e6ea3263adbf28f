// SendMailHandler: the handler of "/notification/mail/send".
//
// Reads the JSON request body, tests every recipient of every mail, hands
// each passing mail to sendSMTPMail one after another, and answers one JSON
// reply with an outcome per mail. Every reply has status 200. `observer`,
// when not null, is told each mail's outcome.
#ifndef MAILNOTIFY_API_V1_MAIL_HANDLER_H_
#define MAILNOTIFY_API_V1_MAIL_HANDLER_H_

#include <boost/asio/awaitable.hpp>

#include "api/v1/mail/observer.h"
#include "platform/http/server.h"

namespace mail {

boost::asio::awaitable<void> SendMailHandler(platform::http::ResponseWriter& w,
                                             platform::http::Request& r,
                                             Observer* observer = nullptr);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_HANDLER_H_
