/*
 * Decodes a request path, reduces it to one canonical spelling, and encodes a path for sending
 * back. CleanPath compares plain bytes, so "%2e%2e" counts as ".." only if PercentDecode has run
 * first. EscapePath encodes "%" too, so it needs decoded text, or existing escapes would be
 * encoded twice.
 */
#include "platform/http/path.h"

#include <vector>

#include "platform/http/hex.h"

namespace platform::http {
namespace {

bool StandsAsItself(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Two more bytes must exist: "%41" passes with i + 2 = 2 below its size 3, and gives 4 * 16 +
    // 1 = 65, "A". "%4" fails, with `out` holding what was decoded before it.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing to remove: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  // "/a/../b//c/" gives "/b/c/", but "/a/." gives "/a", as its last byte is a dot.
  if (!path.empty() && path.back() == '/') clean.push_back('/');
  return clean;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that the shift below cannot give a negative index.
    auto c = static_cast<unsigned char>(ch);
    if (StandsAsItself(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace platform::http
