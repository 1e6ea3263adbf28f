#include "platform/mime/quoted_printable.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::mime {

namespace {

// What each byte becomes: itself, "=XX", a line end, or a blank whose form
// depends on what follows it.
enum Class : std::uint8_t { kLiteral, kEncoded, kLineFeed, kReturn, kBlank };

struct ClassTable {
  std::array<Class, 256> of{};
  constexpr ClassTable() {
    for (unsigned c = 0; c < 256; ++c) {
      of[c] = (c >= 33 && c <= 126 && c != '=') ? kLiteral : kEncoded;
    }
    of['\n'] = kLineFeed;
    of['\r'] = kReturn;
    of[' '] = kBlank;
    of['\t'] = kBlank;
  }
};
constexpr ClassTable kClass;

constexpr char kHex[] = "0123456789ABCDEF";
// The longest line before its soft break's "=".
constexpr std::size_t kRoom = 75;

// Whether only the line's end (or the text's) follows the byte at p: a blank
// there is encoded, so that nothing on the way can take it for padding and
// strip it.
bool LastOnLine(const unsigned char* p, const unsigned char* end) {
  return p + 1 == end || p[1] == '\n' || (p[1] == '\r' && p + 2 < end && p[2] == '\n');
}

}  // namespace

void AppendQuotedPrintable(std::string_view text, std::string& out) {
  // At most three characters per byte, plus a soft break for every 25.
  const std::size_t at = out.size();
  out.resize(at + text.size() * 3 + (text.size() / 25 + 1) * 3);
  char* const begin = out.data() + at;
  char* o = begin;
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::size_t col = 0;
  auto soft_break = [&o, &col] {
    o[0] = '=';
    o[1] = '\r';
    o[2] = '\n';
    o += 3;
    col = 0;
  };
  while (p < end) {
    const unsigned char c = *p;
    Class k = kClass.of[c];
    // The common case first: a plain character, or a blank that something
    // other than the line's end follows, stands for itself.
    if (k == kLiteral || (k == kBlank && !LastOnLine(p, end))) {
      if (col == kRoom) soft_break();
      *o++ = static_cast<char>(c);
      ++col;
      ++p;
      continue;
    }
    if (k == kLineFeed || (k == kReturn && p + 1 < end && p[1] == '\n')) {
      p += k == kReturn ? 2 : 1;
      o[0] = '\r';
      o[1] = '\n';
      o += 2;
      col = 0;
      continue;
    }
    if (col + 3 > kRoom) soft_break();
    o[0] = '=';
    o[1] = kHex[c >> 4];
    o[2] = kHex[c & 15];
    o += 3;
    col += 3;
    ++p;
  }
  out.resize(at + static_cast<std::size_t>(o - begin));
}

}  // namespace platform::mime
