// Strings are written in runs: bytes that stand for themselves are appended
// together, and a run ends only at a byte that needs an escape.
#include "platform/json/writer.h"

#include <array>

#include "platform/utf8.h"

namespace platform::json {
namespace {

// kPlain[c]: the ASCII byte c is written as itself.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), p - run); };
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (p < end) {
    unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = platform::Utf8SequenceLength(p, end);
      bool separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      flush();
      if (separator) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append("\\ufffd");
        n = 1;
      }
      p += n;
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  flush();
  out.push_back('"');
}

}  // namespace platform::json
