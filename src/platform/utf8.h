// Utf8SequenceLength: the length of the well-formed UTF-8 sequence that
// starts at `p`, or 0 when the byte there does not begin one (a stray
// continuation byte, an overlong form, an encoded surrogate, a code point
// above U+10FFFF, or a sequence cut short by `end`). `p` must be before
// `end` and hold a byte of 0x80 or more.
#ifndef MAILNOTIFY_PLATFORM_UTF8_H_
#define MAILNOTIFY_PLATFORM_UTF8_H_

#include <cstddef>

namespace platform {

inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  std::size_t left = static_cast<std::size_t>(end - p);
  unsigned char c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || !in(p[2], 0x80, 0xBF)) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4 || !in(p[2], 0x80, 0xBF) || !in(p[3], 0x80, 0xBF)) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) ? 4 : 0;
  }
  return 0;
}

}  // namespace platform

#endif  // MAILNOTIFY_PLATFORM_UTF8_H_
