/*
 * Wraps a handler so that it runs only for requests whose bearer credentials hash to the
 * configured token's digest. RequireBearerToken hashes the token once and puts the digest, the
 * refusal body and the wrapped handler into one immutable Guard that all requests share. For each
 * request Guarded extracts the credentials, hashes them, and either replies 401 itself or hands
 * the same writer and request on.
 */
#include "api/bearer_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/ascii.h"

namespace api {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Reduces input of any length to 32 bytes, so that Guarded compares values of equal size. The
// caller must treat nullopt, a failed hash, as no match.
std::optional<Digest> Sha256(std::string_view data) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}


// The credentials of the request's one Authorization field of the Bearer
// scheme; nullopt when there is none, or more than one field (two could
// mean different things to us and to a proxy in front).
std::optional<std::string_view> BearerCredentials(const platform::http::Request& r) {
  std::optional<std::string_view> value;
  for (const auto& [name, field] : r.headers) {
    if (!platform::http::EqualsIgnoreCase(name, "Authorization")) continue;
    if (value) return std::nullopt;
    value = field;
  }
  if (!value) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer";
  // The size test comes first because it guarantees that the character after the scheme exists.
  // "Bearer" alone has 6 characters and is refused here; "Bearer " passes and yields empty
  // credentials.
  if (value->size() <= kScheme.size() ||
      !platform::http::EqualsIgnoreCase(value->substr(0, kScheme.size()), kScheme) ||
      (*value)[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view credentials = value->substr(kScheme.size());
  while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
  return credentials;
}

struct Guard {
  std::optional<Digest> token;  // nullopt: the token could not be hashed, nobody passes
  std::string refusal;
  platform::http::Handler next;
};

boost::asio::awaitable<void> Guarded(std::shared_ptr<const Guard> guard,
                                     platform::http::ResponseWriter& w,
                                     platform::http::Request& r) {
  bool admitted = false;
  if (std::optional<std::string_view> credentials = BearerCredentials(r); credentials) {
    std::optional<Digest> presented = Sha256(*credentials);
    // Both digests must exist before they are compared, so a failed hash on either side refuses
    // the request.
    admitted = guard->token && presented &&
               CRYPTO_memcmp(presented->data(), guard->token->data(), presented->size()) == 0;
  }
  if (!admitted) {
    w.SetStatus(401);
    w.SetHeader("WWW-Authenticate", "Bearer");
    w.SetHeader("Content-Type", "application/json");
    w.Write(guard->refusal);
    co_return;
  }
  co_await guard->next(w, r);
}

}  // namespace

platform::http::Handler RequireBearerToken(std::string_view token, std::string refusal,
                                           platform::http::Handler next) {
  auto guard = std::make_shared<Guard>();
  if (!token.empty()) guard->token = Sha256(token);
  guard->refusal = std::move(refusal);
  guard->next = std::move(next);
  // A plain function, not a coroutine: it copies the shared pointer into Guarded's frame, which
  // keeps the Guard alive across suspensions even if this handler object is gone by then.
  return [guard = std::shared_ptr<const Guard>(std::move(guard))](
             platform::http::ResponseWriter& w, platform::http::Request& r) {
    return Guarded(guard, w, r);
  };
}

}  // namespace api
