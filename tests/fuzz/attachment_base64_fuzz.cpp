// The attachment Base64 decoder against OpenSSL's EVP_DecodeBlock.
//
// The decoder takes the standard alphabet with "=" padding required and
// CR and LF ignored anywhere. The reference is built from EVP_DecodeBlock,
// minding its quirks: it wants a whole number of 4-character groups and no
// line breaks, skips leading and trailing white space on its own, and
// counts the padding as decoded zero bytes. So the line breaks are taken
// out first, the padding's validity is judged here (only at the end, one
// or two "=" completing the last group), "=" is handed over as "A" and the
// padded bytes dropped after. The two must agree on whether the text
// decodes and, when it does, on every byte; a failure must name an offset
// inside the text.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mime/base64.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::optional<std::string> Reference(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    if (!Alphabet(s[i])) return std::nullopt;
  }
  for (std::size_t i = s.size() - pad; i < s.size(); ++i) s[i] = 'A';
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  Check(n == static_cast<int>(out.size()), "EVP_DecodeBlock decodes a checked text whole");
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Result<std::string> got = platform::mime::DecodeBase64(text);
  std::optional<std::string> want = Reference(text);
  Check(got.ok() == want.has_value(), "the decoder and the reference agree on validity");
  if (got.ok()) {
    Check(*got == *want, "the decoder and the reference agree on the bytes");
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& error = got.error().text();
    Check(error.starts_with(kPrefix), "a failure names an offset");
    unsigned long at = std::strtoul(error.c_str() + kPrefix.size(), nullptr, 10);
    Check(at <= size, "the offset is inside the text or at its end");
  }
  return 0;
}
