// SMTP replies (RFC 5321 section 4.2), assembled line by line.
//
// A line is three digits, "-" (more lines follow) or a blank (last line),
// then text. The reply's code is its first line's; its text is the lines'
// texts joined by LF. A continuation line that does not carry the first
// line's code, or is not in that form, is added to the text whole and the
// reply goes on. A first line shorter than four bytes or whose fourth byte
// is neither blank nor "-" fails with "short response: <line>"; a code that
// is not a number or below 100 with "invalid response code: <line>".
#ifndef MAILNOTIFY_PLATFORM_SMTP_REPLY_H_
#define MAILNOTIFY_PLATFORM_SMTP_REPLY_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::smtp {

struct Reply {
  int code = 0;
  std::string text;
};

class ReplyBuilder {
 public:
  // Takes the next line, without its line end. Returns true when the reply
  // is complete (or has failed); then result() holds it.
  bool Add(std::string_view line);
  Result<Reply> result() const;

 private:
  Reply reply_;
  Error error_;
  bool started_ = false;
};

// The failure that `reply` is, when it is not the one wanted: "%03d %s"
// with the code and the text, and the code as its reply_code().
Error Refusal(const Reply& reply);

// Whether `reply` carries the code required: `want` of three digits must
// match exactly; a two-digit `want` (25) accepts any code it begins
// (250 to 259). Otherwise fails with Refusal(reply).
Error Expect(const Reply& reply, int want);

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_REPLY_H_
