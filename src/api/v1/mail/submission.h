// sendSMTPMail: delivers one mail through a mail channel.
//
// Checks the mail's fields, chooses the account (the mail's own when sender
// address, password and server are all given, else the channel's default
// sender), and delivers on port 25 (the default sender's port for its
// account; STARTTLS when offered) or, when useTLS is set, over implicit TLS
// on port 465 (Channel::Deliver). With failover, a mail of the default
// account may go on to the later sender entries: From and envelope sender
// stay the default sender's unless the entry's user differs, then they are
// the entry's user, under the entry's name. Completes when the relay has
// answered the end of data or the delivery has failed, with no error when
// the mail was handed over, else the failure's text. `tag` (the callback
// parameter) names the mail in the log lines of retries and moves.
#ifndef MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_
#define MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/delivery/session.h"
#include "models/mail.h"

namespace mail {

boost::asio::awaitable<Delivery> sendSMTPMail(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag);

// With mail.mime: what a mail carries beyond today's fields. Cc and Bcc are
// recipient lists (cut like To; empty for none), whose addresses passed the
// address test.
struct MimeFields {
  std::string html;
  std::vector<models::MailAttachmentObj> attachments;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string replyTo;
  platform::json::StringPairs headers;  // the caller's own fields (caller_headers.h)
};

// The same, as a MIME message (mime_message.h) sent to To, Cc and Bcc. The
// content may be empty when there is HTML. Beside today's failures: CR or
// LF in a Cc, Bcc or Reply-To value gives today's CR/LF text, a faulty
// caller header its text (caller_headers.h, at most
// ChannelSettings::maxHeaders of them) and a faulty attachment its text
// (attachments.h), before anything is sent. To items are parsed as Cc and
// Bcc are: the display name goes in the header, the address in the
// envelope.
boost::asio::awaitable<Delivery> sendSMTPMail(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag, MimeFields mime);

// Removes every "[" and "]" of a recipient list, then cuts it at every
// ",". Empty elements stay: they fail the address test, which is how an
// empty or malformed `to` reaches the caller.
std::vector<std::string> RecipientList(std::string_view to);

// One decoded mail of the route whose recipients (`to`, and with mail.mime
// `cc` and `bcc`) passed the address test, sent as sendSMTPMail sends it:
// with mail.mime as MIME with the input's MIME fields, else as today's
// message. Uses up the input's fields. `before_end`, when not null, runs
// before the end of the data goes out (platform::smtp::Client::Send), on
// every try.
boost::asio::awaitable<Delivery> SendInput(const Channel& channel, models::MailMimeInputObj& input,
                                           std::vector<std::string> to, std::vector<std::string> cc,
                                           std::vector<std::string> bcc, bool useTLS,
                                           const platform::smtp::BeforeEnd* before_end);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_SUBMISSION_H_
