/*
 * Builds tokens from a prefix fixed at construction and an atomic counter.
 */
#include "platform/tokens/lease_tokens.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "platform/http/hex.h"

namespace platform {

LeaseTokens::LeaseTokens() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) == 1) prefix_ = http::HexEncode(bytes, sizeof bytes);
}

std::string LeaseTokens::Next() {
  if (prefix_.empty()) return "";
  // Relaxed order suffices: fetch_add alone gives each call its own number.
  return fmt::format("{}{:016x}", prefix_, next_.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace platform
