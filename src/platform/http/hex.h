// Hexadecimal digits: their values, as percent escapes and chunk sizes
// write them, and bytes written as lowercase digits, as digests are shown.
#ifndef MAILNOTIFY_PLATFORM_HTTP_HEX_H_
#define MAILNOTIFY_PLATFORM_HTTP_HEX_H_

#include <cstddef>
#include <string>

namespace platform::http {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits for each of the `size` bytes at `data`.
inline std::string HexEncode(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_HEX_H_
