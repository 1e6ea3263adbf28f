// The value of one hexadecimal digit, as percent escapes and chunk sizes
// write them.
#ifndef MAILNOTIFY_PLATFORM_HTTP_HEX_H_
#define MAILNOTIFY_PLATFORM_HTTP_HEX_H_

namespace platform::http {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_HEX_H_
