// Request paths: percent-decoding, cleaning, and re-escaping for a Location.
#ifndef MAILNOTIFY_PLATFORM_HTTP_PATH_H_
#define MAILNOTIFY_PLATFORM_HTTP_PATH_H_

#include <string>
#include <string_view>

namespace platform::http {

// Decodes every "%XX" in `in` into `out`. False when a "%" is not followed
// by two hexadecimal digits.
bool PercentDecode(std::string_view in, std::string* out);

// The canonical form of a request path: "/" for an empty one, a leading "/"
// added, runs of "/" made one, "." segments removed, ".." removing the
// segment before it (never above the root), a trailing "/" kept.
std::string CleanPath(std::string_view path);

// `path` with every byte that may not stand as itself in a URL path
// (controls, blanks, non-ASCII, and delimiters such as "?", "#", "%")
// percent-encoded, so that it can be sent back in a Location field.
std::string EscapePath(std::string_view path);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_PATH_H_
