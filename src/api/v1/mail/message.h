// mailQQMessage: the text of one mail as it is handed over after DATA.
//
// Four header lines ended by CR LF ("To:", "From:", "Subject:" and a fixed
// "Content-Type:text/plain;charset=UTF-8"), an empty line, then the content
// byte for byte. No blank follows any colon, the recipients are joined by a
// bare comma, the display name stands right before "<address>", and subject
// and display name are raw bytes. Nothing is appended to the content, so the
// text ends with a line end only when the content does.
//
// A pure function: it reads no shared state and cannot fail. The callers have
// already refused a subject or display name holding CR or LF; a recipient or
// sender address holding one makes the SMTP exchange fail before this text is
// sent, so every header field that reaches a server stays on its own line.
#ifndef MAILNOTIFY_API_V1_MAIL_MESSAGE_H_
#define MAILNOTIFY_API_V1_MAIL_MESSAGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace mail {

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_MESSAGE_H_
