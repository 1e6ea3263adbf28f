// One SMTP session with a relay, from the mail layer's side: where a mail
// goes, how a session is opened for it, and the texts its failures carry.
//
// A Relay names the server, the port's mode (25, or the sender's port, with
// STARTTLS when offered, or implicit TLS on 465), the account and the
// envelope sender. OpenSession
// connects and makes the session ready for mails (greeted, upgraded,
// authenticated); TransactionDelivery gives a failed transaction's text. Both
// keep the texts a mail has always carried for the same failure:
//   port 25: the client's own texts, unprefixed, "smtp: server doesn't
//            support AUTH" when AUTH is needed and not listed;
//   XOAUTH2: "smtp: server doesn't support AUTH XOAUTH2" (on 465 after
//            "client auth error: ") when the relay does not list it; the
//            token's failure ("oauth2 token: ...") unprefixed on either port;
//            a relay refusing the token (535) gets one new token and one
//            more try, then the mail fails with its reply;
//   port 465: "tls dial error: ", "smtp new client error: ", "client auth
//            error: ", "client mail set from error: ", "client rcpt %s
//            error: ", "client data init error: ", "write message error: ".
// Only QuitLater logs.
#ifndef MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_H_
#define MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/oauth2/token_cache.h"
#include "platform/smtp/auth.h"
#include "platform/smtp/client.h"

namespace mail {

struct Relay {
  std::string server;  // host name or IP address (IPv6 in brackets), without port
  bool implicitTls = false;  // port 465, TLS from the first byte; else starttlsPort
  int starttlsPort = 25;     // the port without implicit TLS
  const platform::smtp::PlainAuth* auth = nullptr;  // none: unauthenticated
  std::string user;    // envelope sender and From address
  // The account's OAuth2 tokens (with `auth`, whose user name and host
  // they are for): the session signs in with XOAUTH2, and never with the
  // password, always or, with tokensWhenOffered, when the relay lists it.
  // Not part of what makes two sessions the same account.
  platform::oauth2::TokenCache* tokens = nullptr;
  bool tokensWhenOffered = false;

  int port() const { return implicitTls ? 465 : starttlsPort; }
};

// What became of one mail at the SMTP level.
struct Delivery {
  platform::Error error;  // none: the relay accepted the end of data
  // It failed while the session was being opened (connecting, the
  // greeting, EHLO, STARTTLS, AUTH), before any of the mail went out.
  bool opening = false;
  // The end of the message went out, so the relay may hold the mail even
  // when its reply never came.
  bool end_sent = false;

  // A server reply refused a step (4xx, 5xx): the error is that reply,
  // whatever step name it was wrapped in.
  bool refused() const {
    const int code = error.reply_code();
    return code >= 400 && code <= 599;
  }
};

// What a mail's sender may do at points of its way, beside the SMTP
// exchange; an empty hook is skipped.
struct MailHooks {
  // Awaited once the mail's session is ready (opened, or taken from the
  // pool and found alive), on the session's executor, right before its
  // MAIL goes out; a failure ends the mail with that error, nothing of it
  // sent. A dead session replaced for the mail does not ask again.
  std::function<boost::asio::awaitable<platform::Error>()> before_mail;
};

// Opens a session ready for transactions. On failure `failure` holds the
// mail's error and the session is closed; its refused() tells a reply's
// refusal from a network or TLS failure.
boost::asio::awaitable<platform::Result<platform::smtp::Client>> OpenSession(
    const Relay& relay, const platform::smtp::ClientOptions& options,
    const platform::smtp::Limits& limits, Delivery& failure);

// The delivery of a finished transaction: no error when it succeeded.
Delivery TransactionDelivery(const Relay& relay, const platform::smtp::Transaction& t);

// Ends a session whose mails the relay has accepted, without anyone waiting
// for it: QUIT and the close run in a detached task on `executor` (the
// session's own), which owns the client and ends within the command limit.
// A failure is logged as "smtp quit HOST error : TEXT ", never reported.
void QuitLater(platform::smtp::Client client, const boost::asio::any_io_executor& executor);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_DELIVERY_SESSION_H_
