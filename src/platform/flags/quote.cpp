/*
 * Turns arbitrary bytes into a double-quoted, escaped form. Quote peels one character at a time
 * off the front of its view: DecodeRune gives the code point and its byte length, Prints decides
 * whether those bytes go out unchanged, and AppendHex writes the digits of numeric escapes. Each
 * pass consumes at least one byte, so malformed input cannot stall the loop.
 */
#include "platform/flags/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/utf8.h"

namespace platform::flags {
namespace {

struct Range {
  char32_t first, last;
};

// Code points above U+007F that do not print: controls, spaces other than
// U+0020, line and paragraph separators, format characters, noncharacters
// and private use. Sorted, for a binary search.
constexpr Range kNotPrinting[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool Prints(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kNotPrinting), std::end(kNotPrinting), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  // Only the last range starting at or below r can hold it, which needs the ranges sorted and
  // disjoint. U+00AD lands on its own range and does not print; U+00E9 lands on the same one, lies
  // past its end and prints.
  return it == std::begin(kNotPrinting) || r > std::prev(it)->last;
}

// Decodes the UTF-8 sequence at the start of `s` into `r`; returns its
// length, or 0 when it is not valid (overlong, surrogate, beyond U+10FFFF,
// cut short).
std::size_t DecodeRune(std::string_view s, char32_t& r) {
  // Reads the first byte unconditionally, so `s` must not be empty; Quote's loop condition sees to
  // that. Unsigned bytes keep 0x80 and up from comparing as negative.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) {
    r = p[0];
    return 1;
  }
  std::size_t n = Utf8SequenceLength(p, p + s.size());
  if (n == 0) return 0;
  // Indexed by sequence length, to strip the length marker from the lead byte. For C3 A9, C3 & 1F
  // is 3, and 3 << 6 | 29 gives U+00E9.
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  r = p[0] & kLeadBits[n];
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3F);
  return n;
}

// Writes exactly `digits` digits, highest first and zero-padded; higher bits of the value are
// dropped.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r;
    std::size_t width = DecodeRune(text, r);
    if (width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Drops just the one bad byte, so a valid character right behind it survives: C3 followed by
      // 'A' becomes \xc3A.
      text.remove_prefix(1);
      continue;
    }
    std::string_view encoded = text.substr(0, width);
    text.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.append(encoded);
    } else if (Prints(r)) {
      out.append(encoded);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x", AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u", AppendHex(out, r, 4);
          } else {
            out += "\\U", AppendHex(out, r, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::flags
