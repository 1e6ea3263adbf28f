// The compose room: the text of a mail, from its fields to the bytes that
// go after DATA: the plain message below, the MIME message
// (mime_message.h) with its attachments, caller header fields, mailboxes,
// folding and encoded words, the address test, and the DKIM signature over
// the finished text (signing.h). It uses platform/ only: no other room of
// the mail package, never its front.
//
// mailQQMessage: the text of one mail as it is handed over after DATA.
//
// Four header lines ended by CR LF ("To:", "From:", "Subject:" and a fixed
// "Content-Type:text/plain;charset=UTF-8"), an empty line, then the content
// byte for byte. No blank follows any colon, the recipients are joined by a
// bare comma, the display name stands right before "<address>", and subject
// and display name are raw bytes. Nothing is appended to the content, so the
// text ends with a line end only when the content does.
//
// With MessageOptions::standard_headers, the form real relays and inboxes
// expect, in this order:
//   To:<as above>
//   From:<display name><address>        ("From:=?UTF-8?B?...?= <address>"
//                                         for a display name that is not
//                                         ASCII)
//   Subject:<subject>                   (encoded words when not ASCII)
//   Date: Mon, 21 Dec 2026 05:50:00 +0000
//   Message-ID: <time.random@domain>
//   MIME-Version: 1.0
//   Content-Type:text/plain;charset=UTF-8
// A subject or display name holding a byte of 0x80 or more, or "=?" (which
// a reader would take for the start of an encoded word), or a run without
// blanks too long for a line of 78, is written as RFC 2047 encoded words
// (encoded_words.h), folded onto further lines as needed; a display name
// with an RFC 5322 special is a quoted-string (mailbox.h). Other text
// folds at its blanks, and the To line after its commas, so lines stay
// within 78 characters; a Message-ID too long for its line
// goes on the next one. Date is the time of building, in UTC. The Message-ID is the time
// in microseconds and 16 random bytes, both in lower-case hex, "@" and
// MessageOptions::id_domain, or when that is empty the domain of the sender
// address (after its last "@"), or "localhost" when that is missing or not
// a valid domain of a Message-ID.
//
// A pure function but for the clock and the random bytes, which the
// options may supply; it cannot fail. The callers have already refused a
// subject or display name holding CR or LF; a recipient or sender address
// holding one makes the SMTP exchange fail before this text is sent, so
// every header field that reaches a server stays on its own line.
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_MESSAGE_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_MESSAGE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

struct MessageOptions {
  bool standard_headers = false;
  std::string id_domain;  // the Message-ID's domain; "": the sender's
  // The time of Date and Message-ID, and the Message-ID's random bytes;
  // empty: the system clock and OpenSSL's RAND_bytes. Tests fix them.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(unsigned char* out, std::size_t size)> random;
};

// Today's form: the same as MessageOptions{}.
std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress);

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress, const MessageOptions& options);

// The standard form's lines from From to MIME-Version, as above: each
// begins with CR LF and the last is left unended. For a message builder
// that writes its own To line before and its own body lines after.
void AppendStandardHeaders(std::string& text, std::string_view subject,
                           std::string_view displayName, std::string_view senderAddress,
                           const MessageOptions& options);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_MESSAGE_H_
