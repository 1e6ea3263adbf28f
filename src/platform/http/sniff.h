// Content-type sniffing: the media type of a body judged from its first
// 512 bytes, after the WHATWG MIME sniffing signature table.
#ifndef MAILNOTIFY_PLATFORM_HTTP_SNIFF_H_
#define MAILNOTIFY_PLATFORM_HTTP_SNIFF_H_

#include <string_view>

namespace platform::http {

// A known signature's type; else "text/plain; charset=utf-8" when no byte
// is a control byte other than TAB, LF, FF, CR and ESC, and
// "application/octet-stream" when one is.
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_SNIFF_H_
