/*
 * Turns a webhook secret into raw key bytes and signs events with them; WebhookSignature uses its
 * key as given, so it needs WebhookKey's result, not the whsec_ text.
 */
#include "platform/webhooks/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace platform::webhooks {

Result<std::string> WebhookKey(std::string_view secret) {
  if (!secret.starts_with("whsec_")) return Error("must begin with whsec_");
  std::string_view text = secret.substr(6);
  if (text.empty() || text.size() % 4 != 0) return Error("must be whsec_ and Base64");
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Error("must be whsec_ and Base64");
  // EVP_DecodeBlock counts the padding's bytes as data.
  std::size_t size = static_cast<std::size_t>(n);
  // Each "=" stands for one byte to take off: 24 characters ending in "==" count as 18 bytes, of
  // which 16 are key, just enough to pass below.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  if (size < 16) return Error("must hold a key of at least 16 bytes");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::string WebhookSignature(std::string_view key, std::string_view id, std::int64_t timestamp,
                             std::string_view body) {
  const std::string signed_text = std::string(id) + "." + std::to_string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &size);
  // Four characters for every three bytes, rounded up, plus the NUL that EVP_EncodeBlock writes
  // but leaves out of n: a 32-byte MAC gives 44 characters.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, mac, static_cast<int>(size));
  return "v1," + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

}  // namespace platform::webhooks
