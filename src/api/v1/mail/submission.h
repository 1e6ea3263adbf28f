// sendSMTPMail: delivers one mail.
//
// Checks the mail's fields, chooses the account (the mail's own when sender
// address, password and server are all given, else the default sender), and
// delivers on port 25 (STARTTLS when offered) or, when useTLS is set, over
// implicit TLS on port 465. Completes when the SMTP exchange has ended, with
// no error when the mail was handed over, else the failure's text.
// `observer`, when not null, is told how long the SMTP delivery took.
#ifndef MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_
#define MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "api/v1/mail/observer.h"
#include "platform/error.h"

namespace mail {

boost::asio::awaitable<platform::Error> sendSMTPMail(
    std::string displayName, std::vector<std::string> to, std::string subject,
    std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, Observer* observer = nullptr);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_
