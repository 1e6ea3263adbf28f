// Base64 for message bodies (RFC 2045 section 6.8, the standard alphabet).
//
// AppendBase64Lines appends the encoding of `bytes` to `out` in lines of 76
// characters, each but the last ended by CR LF (the last is left unended;
// nothing is appended for no bytes). Base64LinesSize is the exact number of
// characters it appends.
//
// DecodeBase64 takes what a caller sends as an attachment: the standard
// alphabet with "=" padding required, CR and LF ignored wherever they stand.
// Its outcome, and on failure the offset in "illegal base64 data at input
// byte N", are those of Go's base64.StdEncoding.DecodeString, since callers
// test their data against that: a stray character or a misplaced "=" is
// reported where it stands, data after the padding where it begins (after
// any line breaks), and input that ends inside a group at the start of that
// group's last characters as Go counts them.
#ifndef MAILNOTIFY_PLATFORM_MIME_BASE64_H_
#define MAILNOTIFY_PLATFORM_MIME_BASE64_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::mime {

inline constexpr std::size_t kBase64Line = 76;

std::size_t Base64LinesSize(std::size_t bytes);

void AppendBase64Lines(std::string_view bytes, std::string& out);

Result<std::string> DecodeBase64(std::string_view text);

}  // namespace platform::mime

#endif  // MAILNOTIFY_PLATFORM_MIME_BASE64_H_
