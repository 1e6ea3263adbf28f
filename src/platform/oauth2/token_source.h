// TokenSource: where OAuth2 access tokens come from (the token endpoint).
//
// Fetch asks for one new access token. Its failure text is what a mail that
// needed the token fails with: "oauth2 token: " and the endpoint's `error`,
// ": ", its `error_description` (line ends turned into blanks), or the
// network failure in the platform's words. Every failure carries its
// TokenFault (platform/error.h): kRefused or kUnavailable when the endpoint
// answered, kUnreachable when it did not; never a reply code, which is an
// SMTP server's. Neither the token nor any credential appears in a failure
// text.
//
// An implementation may be called from any thread, concurrently; each
// call runs on the caller's executor.
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_SOURCE_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_SOURCE_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "platform/error.h"

namespace platform::oauth2 {

// The longest lifetime a token is thought to have, whatever its endpoint
// says: the clock's arithmetic holds far more, and no endpoint issues
// tokens for longer.
inline constexpr std::chrono::seconds kMaxLifetime = std::chrono::hours(24);

struct Token {
  std::string access_token;
  // How long the endpoint says the token lives, at most kMaxLifetime; zero
  // when it did not say.
  std::chrono::seconds expires_in{0};
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual boost::asio::awaitable<Result<Token>> Fetch() = 0;
};

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_SOURCE_H_
