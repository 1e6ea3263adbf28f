#include "platform/flags/number.h"

#include <limits>

namespace platform::flags {
namespace {

constexpr char Lower(char c) { return static_cast<char>(c | 0x20); }

bool IsBasePrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x');
}

// Underscores may only separate digits, or follow a base prefix, and must
// be followed by a digit. `s` is the text without its sign.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (IsBasePrefix(s)) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

platform::Error ParseInt64(std::string_view text, std::int64_t& out) {
  const platform::Error parse_error("parse error");
  const platform::Error range_error("value out of range");

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parse_error;
  const std::string_view unsigned_text = s;

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && IsBasePrefix(s)) {
      base = Lower(s[1]) == 'b' ? 2 : Lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // Accumulate the magnitude in 64 unsigned bits, then fit the sign: the
  // most negative value's magnitude is one more than the largest positive.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return parse_error;
    }
    if (digit >= base) return parse_error;
    if (n > (kMax - digit) / base) return range_error;
    n = n * base + digit;
  }
  if (underscores && !UnderscoresOk(unsigned_text)) return parse_error;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (n > limit) return range_error;

  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return {};
}

}  // namespace platform::flags
