#include "api/v1/mail/idempotency/idempotency.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "platform/http/ascii.h"
#include "platform/http/hex.h"

namespace mail {
namespace {

constexpr std::size_t kMaxKeyLength = 255;

}  // namespace

platform::Result<std::optional<std::string>> IdempotencyKeyOf(const platform::http::Request& r) {
  const std::string* value = nullptr;
  for (const auto& [name, field] : r.headers) {
    if (!platform::http::EqualsIgnoreCase(name, "Idempotency-Key")) continue;
    // Two keys could be read differently by a proxy in front and by us.
    if (value != nullptr) return platform::Error("more than one Idempotency-Key field");
    value = &field;
  }
  if (value == nullptr) return std::optional<std::string>();
  if (value->empty()) return platform::Error("empty");
  if (value->size() > kMaxKeyLength) {
    return platform::Error(fmt::format("longer than {} characters", kMaxKeyLength));
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto c = static_cast<unsigned char>((*value)[i]);
    if (c < 0x20 || c > 0x7E) {
      return platform::Error(
          fmt::format("byte 0x{:02x} at offset {} is not printable ASCII", c, i));
    }
  }
  return std::optional<std::string>(*value);
}

std::string BodyDigest(std::string_view body) {
  // Fetched once: an implicit fetch (EVP_sha256()) looks the algorithm up
  // under a lock of the library on every call, on the path of every keyed
  // request, from every thread.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (kSha256 == nullptr ||
      EVP_Digest(body.data(), body.size(), digest, &size, kSha256, nullptr) != 1) {
    return "";
  }
  return platform::http::HexEncode(digest, size);
}

std::string EncodeOutcome(std::string_view errorCode, std::string_view errorMessage) {
  std::string out(errorCode);
  out.push_back(':');
  out.append(errorMessage);
  return out;
}

bool DecodeOutcome(std::string_view recorded, std::string& errorCode, std::string& errorMessage) {
  std::size_t colon = recorded.find(':');
  if (colon == std::string_view::npos) return false;
  errorCode = recorded.substr(0, colon);
  errorMessage = recorded.substr(colon + 1);
  return true;
}

}  // namespace mail
