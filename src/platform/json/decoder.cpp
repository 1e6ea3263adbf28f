// The binding pass trusts the syntax check: it never tests for the end of
// the text inside a value, and strings are copied in runs that stop only at
// an escape, the closing quote or a byte that is not valid UTF-8.
#include "platform/json/decoder.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace platform::json::internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when any of the eight bytes of `v` is '"', '\\' or 0x80 and above.
bool HasRunStop(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  return (v & kHighs) != 0 || has_zero(v ^ (kOnes * '"')) || has_zero(v ^ (kOnes * '\\'));
}

// Advances `p` over plain ASCII string bytes (no quote, no backslash).
const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (HasRunStop(v)) break;
    p += 8;
  }
  while (p < end && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

unsigned Hex4(const unsigned char* p) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = p[i];
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return value;
}

void AppendUtf8(std::string& out, unsigned r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the escape at `p` (its backslash) into `out`; returns the byte
// after it. A \u escape of a high surrogate takes a following \u escape of a
// low one with it; any other surrogate half gives U+FFFD on its own.
const unsigned char* DecodeEscape(const unsigned char* p, std::string& out) {
  switch (p[1]) {
    case 'b': out += '\b'; return p + 2;
    case 'f': out += '\f'; return p + 2;
    case 'n': out += '\n'; return p + 2;
    case 'r': out += '\r'; return p + 2;
    case 't': out += '\t'; return p + 2;
    case 'u': break;
    default: out += static_cast<char>(p[1]); return p + 2;  // " \ /
  }
  unsigned r = Hex4(p + 2);
  p += 6;
  if (r >= 0xD800 && r <= 0xDFFF) {
    unsigned low = r < 0xDC00 && p[0] == '\\' && p[1] == 'u' ? Hex4(p + 2) : 0;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    } else {
      r = 0xFFFD;
    }
  }
  AppendUtf8(out, r);
  return p;
}

// Decodes the string whose opening quote is at `p` into `out` (appending);
// returns the byte after the closing quote.
const unsigned char* DecodeString(const unsigned char* p, const unsigned char* end, std::string& out) {
  const unsigned char* run = ++p;
  for (;;) {
    p = SkipPlain(p, end);
    unsigned char c = *p;
    if (c == '"') break;
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(run), p - run);
      p = DecodeEscape(p, out);
      run = p;
      continue;
    }
    if (std::size_t n = Utf8SequenceLength(p, end)) {
      p += n;  // valid: stays in the run
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    out.append(kReplacement);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
  return p + 1;
}

// Returns the byte after the string whose opening quote is at `p`.
const unsigned char* SkipString(const unsigned char* p) {
  ++p;
  for (;;) {
    while (*p != '"' && *p != '\\') ++p;
    if (*p == '"') return p + 1;
    p += 2;  // a backslash and the byte it escapes; \u's digits are plain
  }
}

bool IsNumberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kBool: return "bool";
    case Kind::kNull: return "null";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "";
}

void Decoder::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Kind Decoder::Peek() {
  SkipSpace();
  switch (text_[pos_]) {
    case '"': return Kind::kString;
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case 't': case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

void Decoder::ReadString(std::string& out) {
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  out.clear();
  pos_ = DecodeString(base + pos_, base + text_.size(), out) - base;
}

bool Decoder::ReadBool() {
  bool value = text_[pos_] == 't';
  pos_ += value ? 4 : 5;
  return value;
}

std::string_view Decoder::ReadNumber() {
  std::size_t start = pos_;
  while (pos_ < text_.size() && IsNumberByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return text_.substr(start, pos_ - start);
}

void Decoder::SkipValue() {
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = base + text_.size();
  const auto* p = base + pos_;
  switch (*p) {
    case '"':
      p = SkipString(p);
      break;
    case 't': case 'n':
      p += 4;
      break;
    case 'f':
      p += 5;
      break;
    case '{': case '[': {
      std::size_t depth = 0;
      do {
        switch (*p) {
          case '"': p = SkipString(p); continue;
          case '{': case '[': ++depth; break;
          case '}': case ']': --depth; break;
        }
        ++p;
      } while (depth > 0);
      break;
    }
    default:  // a number
      while (p < end && IsNumberByte(*p)) ++p;
  }
  pos_ = p - base;
}

bool Decoder::NextKey(std::string_view& key) {
  SkipSpace();
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* end = base + text_.size();
  const auto* start = base + pos_ + 1;
  const auto* p = SkipPlain(start, end);
  if (*p == '"') {
    key = std::string_view(reinterpret_cast<const char*>(start), p - start);
    pos_ = p + 1 - base;
  } else {
    key_.clear();
    pos_ = DecodeString(base + pos_, end, key_) - base;
    key = key_;
  }
  SkipSpace();
  ++pos_;  // the colon
  SkipSpace();
  return true;
}

bool Decoder::NextElement() {
  SkipSpace();
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    SkipSpace();
  }
  return true;
}

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Compares an object key with an ASCII field key under case folding. The
// only non-ASCII characters that fold to ASCII letters are the Kelvin sign
// (to k) and the long s (to s).
bool FoldEqual(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (; i < key.size() && j < field.size(); ++j) {
    char f = Lower(field[j]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (Lower(key[i]) != f) return false;
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (f != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (f != 's') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size() && j == field.size();
}

}  // namespace

int Decoder::MatchKey(std::string_view key, const std::string_view* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (FoldEqual(key, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

namespace {

std::string UnmarshalText(std::string_view what, std::string_view record, std::string_view key,
                          const std::string& type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  if (record.empty()) {
    text += " into value of type ";
  } else {
    text += " into field ";
    text += record;
    text += '.';
    text += key;
    text += " of type ";
  }
  text += type;
  return text;
}

}  // namespace

void Decoder::BadNumber(std::string_view literal, std::string_view record, std::string_view key,
                        const std::string& type) {
  if (error_.ok()) error_ = Error(UnmarshalText("number " + std::string(literal), record, key, type));
}

void Decoder::Mismatch(Kind found, std::string_view record, std::string_view key,
                       const std::string& type) {
  if (error_.ok()) error_ = Error(UnmarshalText(KindName(found), record, key, type));
  SkipValue();
}

}  // namespace platform::json::internal
