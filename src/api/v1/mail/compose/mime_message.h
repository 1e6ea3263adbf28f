// BuildMimeMessage: the text of a mail with mail.mime, as it is handed over
// after DATA (or in BDAT).
//
// The header: To (the recipients joined by ",", as today), Cc when there is
// one, the standard lines of message.h from From to MIME-Version, Reply-To
// when given, the caller's own fields (caller_headers.h), then the body's
// Content-Type. Each To, Cc and Reply-To item is written by HeaderMailbox
// (mailbox.h): a display name quoted or encoded as readers need it, the
// line folded before its address. Bcc is never written.
//
// The body, by what the mail holds:
//   text alone                      text/plain
//   HTML alone                      text/html
//   text and HTML                   multipart/alternative (text, then HTML)
//   inline parts with HTML          multipart/related (HTML, inline parts)
//                                   in place of the HTML above
//   other attachments (and inline   multipart/mixed (the body above, then
//   ones without HTML)              each attachment in order)
// Text parts are quoted-printable UTF-8 (quoted_printable.h); attachments
// Base64 in lines of 76 (a message/* one 7bit when it is 7-bit in lines of
// at most 998, its line ends made CR LF, else application/octet-stream in
// Base64) with Content-Disposition inline for the parts beside the HTML,
// attachment for every other, and the file name, as a quoted string where it is short ASCII, else by
// RFC 2231 (UTF-8, percent-encoded, in numbered continuations where it
// does not fit a line); Content-ID <id> where given. Boundaries are random
// and checked absent from every part they enclose. Every header line, part
// headers included, stays within 78 characters (a Message-ID with a very
// long domain aside, and a run without blanks that cannot fold), every line
// within 998, and every byte is 7-bit (but for an address that is not
// ASCII, which goes with SMTPUTF8 only).
//
// The attachments' bytes are released as each is encoded, so a large one
// is held once in its decoded and once in its encoded form at most.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_MIME_MESSAGE_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_MIME_MESSAGE_H_

#include <string>
#include <string_view>
#include <vector>

#include "api/v1/mail/compose/message.h"

namespace mail {

struct MimeAttachment {
  std::string filename;      // a plain file name (attachments.h checks it)
  std::string content_type;  // "type/subtype"; "" for application/octet-stream
  std::string bytes;         // the decoded content
  bool is_inline = false;
  std::string content_id;    // "" for none
};

struct MimeMail {
  std::vector<std::string> to;  // the To line
  std::vector<std::string> cc;  // the Cc line; empty for none
  std::string reply_to;         // "" for none
  std::string subject;
  std::string text;  // "" for no plain-text part
  std::string html;  // "" for no HTML part
  std::vector<MimeAttachment> attachments;
  std::string extra_headers;  // the caller's fields, each begun by CR LF (caller_headers.h)
};

std::string BuildMimeMessage(MimeMail& mail, std::string_view displayName,
                             std::string_view senderAddress, const MessageOptions& options);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_MIME_MESSAGE_H_
