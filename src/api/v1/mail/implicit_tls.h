// sendSMTPMailTLS: delivers one mail over implicit TLS on port 465.
//
// Connects to "server:465" and runs the TLS handshake at once (certificate
// verified for the server name or IP address, SNI only for names), then
// drives the SMTP exchange step by step: greeting, EHLO (HELO as fallback),
// PLAIN authentication only when the server offers AUTH, MAIL, one RCPT per
// recipient in order, DATA with the text of mailQQMessage, QUIT. The
// connection is closed on every way out.
//
// Completes with no error when the mail was handed over, else with the
// failing step's text and its cause:
//   "tls dial error: %v"            resolution, connection or handshake
//   "smtp new client error: %v"     greeting not 220, or unreadable
//   "client auth error: %v"         any PLAIN failure
//   "client mail set from error: %v" CR/LF in user, both greetings refused,
//                                   or MAIL refused
//   "client rcpt %s error: %v"      CR/LF in that recipient, or RCPT refused
//   "client data init error: %v"    DATA refused
//   "write message error: %v"       writing the text failed, or the server
//                                   refused the mail after the end of data
//   "client quit error: %v"         QUIT refused or the connection failed
//
// `auth` is the account's credentials (the mail's own or the default
// sender's); with none, the mail is sent unauthenticated. `options` say how
// the client presents itself (greeting name, AUTH mechanism). Only called by
// sendSMTPMail, after its checks and its choice of account.
#ifndef MAILNOTIFY_API_V1_MAIL_IMPLICIT_TLS_H_
#define MAILNOTIFY_API_V1_MAIL_IMPLICIT_TLS_H_

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/smtp/auth.h"
#include "platform/smtp/client.h"

namespace mail {

boost::asio::awaitable<platform::Error> sendSMTPMailTLS(
    const std::string& displayName, const std::vector<std::string>& to,
    const std::string& subject, const std::string& content,
    const platform::smtp::PlainAuth* auth, const std::string& server, const std::string& user,
    const platform::smtp::ClientOptions& options);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IMPLICIT_TLS_H_
