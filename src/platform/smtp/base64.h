// Standard Base64 (RFC 4648 section 4, with "=" padding), for PLAIN.
#ifndef MAILNOTIFY_PLATFORM_SMTP_BASE64_H_
#define MAILNOTIFY_PLATFORM_SMTP_BASE64_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::smtp {

std::string Base64Encode(std::string_view bytes);

// Accepts only the padded standard form; a stray byte, bad padding or a
// truncated group fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_BASE64_H_
