// The syntax check is one loop over the bytes with a jump to the state that
// expects what may come next. Open containers live in a bit stack of fixed
// size (one bit per level: object or array), which bounds the depth without
// touching the call stack.
#include "platform/json/scanner.h"

#include <bitset>
#include <cstdint>
#include <cstring>

namespace platform::json::internal {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when any of the eight bytes of `v` is '"', '\\' or below 0x20: the
// bytes that end a plain run inside a string.
bool HasStringStop(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  bool below_space = ((v - kOnes * 0x20) & ~v & kHighs) != 0;
  // XOR turns a byte equal to the sought character into zero, which reduces both searches to a
  // zero-byte test.
  return below_space || has_zero(v ^ (kOnes * '"')) || has_zero(v ^ (kOnes * '\\'));
}

Error Invalid(unsigned char c, std::string_view context) {
  std::string text = "invalid character ";
  text += QuoteChar(c);
  text += ' ';
  text += context;
  return Error(std::move(text));
}

Error EndOfInput() { return Error("unexpected end of JSON input"); }

}  // namespace

std::string QuoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
  }
  std::string out = "'";
  // Bytes without a short escape: 0x01 becomes '\x01'.
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {  // the code point's UTF-8 form
    // The byte is taken as a code point, not as part of a sequence: 0xE9 comes out as the two
    // bytes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  out += '\'';
  return out;
}

Error Validate(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::bitset<kMaxDepth> in_object;  // bit d: the container at depth d+1 is an object
  std::size_t depth = 0;

  auto skip_space = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  auto push = [&](bool object) {
    // Refusing here also keeps every index into in_object within its size.
    if (depth == kMaxDepth) return false;
    // The bit is written for arrays too, since closing a container only lowers depth and leaves
    // its old bit behind.
    in_object[depth++] = object;
    return true;
  };
  // Scans a string from its opening quote to just past its closing one.
  auto scan_string = [&]() -> Error {
    ++p;
    for (;;) {
      // The length check keeps the eight-byte read inside the text, and memcpy allows it at any
      // alignment.
      while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        // p stays at the start of this word; the byte loop below finds the exact stop, and also
        // covers a tail shorter than eight bytes.
        if (HasStringStop(v)) break;
        p += 8;
      }
      while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
      if (p == end) return EndOfInput();
      unsigned char c = *p;
      if (c == '"') {
        ++p;
        return Error();
      }
      // With quotes and control bytes dealt with, only a backslash can be left below.
      if (c < 0x20) return Invalid(c, "in string literal");
      if (++p == end) return EndOfInput();  // after the backslash
      switch (*p) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p;
          break;
        case 'u':
          ++p;
          // Only the four digits are checked; how surrogates pair up is not judged here.
          for (int i = 0; i < 4; ++i, ++p) {
            if (p == end) return EndOfInput();
            if (!IsHex(*p)) return Invalid(*p, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid(*p, "in string escape code");
      }
    }
  };
  auto scan_number = [&]() -> Error {
    if (*p == '-') {
      if (++p == end) return EndOfInput();
      if (!IsDigit(*p)) return Invalid(*p, "in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the scan stops at the 1, which after_value
    // then rejects as "after top-level value".
    if (*p++ != '0') {
      while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && *p == '.') {
      if (++p == end) return EndOfInput();
      if (!IsDigit(*p)) return Invalid(*p, "after decimal point in numeric literal");
      while (p < end && IsDigit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      if (++p == end) return EndOfInput();
      if (*p == '+' || *p == '-') {
        if (++p == end) return EndOfInput();
      }
      if (!IsDigit(*p)) return Invalid(*p, "in exponent of numeric literal");
      while (p < end && IsDigit(*p)) ++p;
    }
    return Error();
  };
  // Scans true, false or null; `word` is the literal, its first letter at p.
  auto scan_literal = [&](std::string_view word, std::string_view context) -> Error {
    // The caller's switch has already matched the first letter. For "nulx" the loop fails at x
    // with "in literal null (expecting 'l')".
    ++p;
    for (std::size_t i = 1; i < word.size(); ++i, ++p) {
      if (p == end) return EndOfInput();
      if (*p != static_cast<unsigned char>(word[i])) {
        std::string full(context);
        full += " (expecting '";
        full += word[i];
        full += "')";
        return Invalid(*p, full);
      }
    }
    return Error();
  };

  // Declared ahead of the labels, because a goto may not jump forward past an initialisation in
  // its scope.
  Error error;
value:
  skip_space();
  if (p == end) return EndOfInput();
  switch (*p) {
    case '{':
      if (!push(true)) return Error("exceeded max depth");
      ++p;
      skip_space();
      if (p == end) return EndOfInput();
      // An empty object is accepted only right after its brace. A comma leads to key instead, so
      // {"a":1,} fails at the closing brace.
      if (*p == '}') {
        ++p;
        --depth;
        goto after_value;
      }
      goto key;
    case '[':
      if (!push(false)) return Error("exceeded max depth");
      ++p;
      skip_space();
      if (p == end) return EndOfInput();
      // Likewise, [] passes here, while the bracket in [1,] meets the value state and fails there.
      if (*p == ']') {
        ++p;
        --depth;
        goto after_value;
      }
      goto value;
    case '"':
      error = scan_string();
      break;
    case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9':
      error = scan_number();
      break;
    case 't':
      error = scan_literal("true", "in literal true");
      break;
    case 'f':
      error = scan_literal("false", "in literal false");
      break;
    case 'n':
      error = scan_literal("null", "in literal null");
      break;
    default:
      return Invalid(*p, "looking for beginning of value");
  }
  if (error.failed()) return error;
  goto after_value;

key:
  skip_space();
  if (p == end) return EndOfInput();
  if (*p != '"') return Invalid(*p, "looking for beginning of object key string");
  if (error = scan_string(); error.failed()) return error;
  skip_space();
  if (p == end) return EndOfInput();
  if (*p != ':') return Invalid(*p, "after object key");
  ++p;
  goto value;

after_value:
  if (depth == 0) {
    skip_space();
    if (p != end) return Invalid(*p, "after top-level value");
    return Error();
  }
  skip_space();
  if (p == end) return EndOfInput();
  // The innermost open container decides which separator and closing bracket may follow.
  if (in_object[depth - 1]) {
    if (*p == ',') {
      ++p;
      goto key;
    }
    if (*p != '}') return Invalid(*p, "after object key:value pair");
  } else {
    if (*p == ',') {
      ++p;
      goto value;
    }
    if (*p != ']') return Invalid(*p, "after array element");
  }
  // p is on the matching bracket. The closed container is itself a finished value, so the same
  // state runs again one level up: in [{"a":1}] depth goes from 2 to 1 to 0, and then only white
  // space may follow.
  ++p;
  --depth;
  goto after_value;
}

}  // namespace platform::json::internal
