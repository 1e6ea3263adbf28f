#include "api/v1/mail/compose/encoded_words.h"

#include <algorithm>

#include "platform/smtp/base64.h"
#include "platform/utf8.h"

namespace mail {

namespace {
constexpr std::string_view kOpen = "=?UTF-8?B?";
constexpr std::string_view kClose = "?=";
constexpr std::size_t kMaxLine = 76;
constexpr std::size_t kMaxWord = 75;

// The most bytes one word may carry when its line already holds `used`
// characters: Base64 makes 4 characters of every 3 bytes.
std::size_t Capacity(std::size_t used) {
  std::size_t room = std::min(kMaxWord, kMaxLine - std::min(used, kMaxLine));
  std::size_t overhead = kOpen.size() + kClose.size();
  return room > overhead ? (room - overhead) / 4 * 3 : 0;
}

// The length of the character at `i`: its UTF-8 sequence, or 1.
std::size_t CharLength(std::string_view text, std::size_t i) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (*p < 0x80) return 1;
  std::size_t n = platform::Utf8SequenceLength(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  return n == 0 ? 1 : n;
}
}  // namespace

bool NeedsEncoding(std::string_view text) {
  return text.find("=?") != std::string_view::npos ||
         std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string EncodeWords(std::string_view text, std::size_t used) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A word always takes one character: even a 4-byte one fits a line.
    std::size_t capacity = std::max<std::size_t>(Capacity(used), 4);
    std::size_t end = i + CharLength(text, i);
    while (end < text.size()) {
      std::size_t next = end + CharLength(text, end);
      if (next - i > capacity) break;
      end = next;
    }
    if (!out.empty()) out += "\r\n ";
    out.append(kOpen).append(platform::smtp::Base64Encode(text.substr(i, end - i))).append(kClose);
    i = end;
    used = 1;  // the blank that begins the continuation line
  }
  return out;
}

}  // namespace mail
