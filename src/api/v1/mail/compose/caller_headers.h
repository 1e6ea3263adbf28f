// CallerHeaderLines: the header fields a request's mail adds of its own
// (its "headers" object, with mail.mime), checked and written out for
// BuildMimeMessage (mime_message.h).
//
// The fields are checked in the request's order and the first fault is the
// error, as "headers.NAME: WHAT" (a NAME with bytes outside printable
// ASCII shows them as \xHH):
//   more than `max` fields      "headers: at most MAX fields per mail"
//   NAME not an RFC 5322 field name (printable ASCII but ":", not empty)
//   NAME a field the service writes itself: From, To, Cc, Bcc, Reply-To,
//        Subject, Date, Message-ID, MIME-Version, Content-*,
//        DKIM-Signature, Received, Return-Path (in any letter case)
//   NAME given twice (in any letter case)
//   a value holding CR, LF or NUL
//   a value whose run without blanks cannot fit a line of 998 characters
//
// Each field is written as "CR LF NAME: VALUE" in the request's order: a
// value holding a byte of 0x80 or more as RFC 2047 encoded words (UTF-8),
// any other value as it is, folded at its blanks (never before its first
// word, which readers would take into the value) so that no line passes 78
// characters where a blank allows it. An empty object gives "".
#ifndef MAILNOTIFY_API_V1_MAIL_COMPOSE_CALLER_HEADERS_H_
#define MAILNOTIFY_API_V1_MAIL_COMPOSE_CALLER_HEADERS_H_

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/json/record.h"

namespace mail {

platform::Result<std::string> CallerHeaderLines(const platform::json::StringPairs& headers,
                                                std::size_t max);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_COMPOSE_CALLER_HEADERS_H_
