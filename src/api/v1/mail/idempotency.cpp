/*
 * Checks and builds the values a keyed mail request is run with. The key is taken from the request
 * headers, the body is reduced to a digest, and a token is drawn for the claim. Failure to make a
 * digest or token shows as an empty string, which callers must test before claiming. Outcomes are
 * packed into one string for the store and split again on a retry.
 */
#include "api/v1/mail/idempotency.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace mail {
namespace {

constexpr std::size_t kMaxKeyLength = 255;

std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Only A to Z are folded, whatever the locale, so kName must stay lower-case to match.
bool IsHeader(std::string_view name) {
  constexpr std::string_view kName = "idempotency-key";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::optional<std::string>> IdempotencyKeyOf(const platform::http::Request& r) {
  const std::string* value = nullptr;
  for (const auto& [name, field] : r.headers) {
    if (!IsHeader(name)) continue;
    // Two keys could be read differently by a proxy in front and by us.
    if (value != nullptr) return platform::Error("more than one Idempotency-Key field");
    value = &field;
  }
  // An absent header is a success without a key; a header present but empty is an error.
  if (value == nullptr) return std::optional<std::string>();
  if (value->empty()) return platform::Error("empty");
  if (value->size() > kMaxKeyLength) {
    return platform::Error(fmt::format("longer than {} characters", kMaxKeyLength));
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    // Unsigned, so that byte 0xE9 compares as 233 and prints as e9; plain char may be negative.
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
  return Hex(digest, size);
}

LeaseTokens::LeaseTokens() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) == 1) prefix_ = Hex(bytes, sizeof bytes);
}

// The random prefix separates instances and the counter separates calls, so relaxed order is
// enough: only the increment must be atomic. Eight random bytes give 16 digits, and the counter is
// padded to 16 more.
std::string LeaseTokens::Next() {
  if (prefix_.empty()) return "";
  return fmt::format("{}{:016x}", prefix_, next_.fetch_add(1, std::memory_order_relaxed));
}

std::string EncodeOutcome(std::string_view errorCode, std::string_view errorMessage) {
  std::string out(errorCode);
  out.push_back(':');
  out.append(errorMessage);
  return out;
}

// Cuts at the first colon, so the message may hold colons but the code may not: "1:error: x" gives
// "1" and "error: x". Without a colon both outputs stay untouched.
bool DecodeOutcome(std::string_view recorded, std::string& errorCode, std::string& errorMessage) {
  std::size_t colon = recorded.find(':');
  if (colon == std::string_view::npos) return false;
  errorCode = recorded.substr(0, colon);
  errorMessage = recorded.substr(colon + 1);
  return true;
}

}  // namespace mail
