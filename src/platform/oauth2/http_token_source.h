// HttpTokenSource: the token endpoint over HTTPS (platform/https/client.h).
//
// Each Fetch is one POST of token_request.h's form to the endpoint's URL,
// on a connection of its own: token requests are rare (one an hour or so),
// so a kept connection would save nothing. The certificate is checked and
// the whole exchange has `limit` (10 s by default), as the client says.
// Failure texts as token_source.h says, for example "oauth2 token: dial
// tcp login.example:443: connection refused" or "oauth2 token: request to
// login.example: timed out".
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_

#include <chrono>
#include <string>

#include "platform/oauth2/token_request.h"
#include "platform/oauth2/token_source.h"
#include "platform/https/url.h"

namespace platform::oauth2 {

class HttpTokenSource final : public TokenSource {
 public:
  HttpTokenSource(https::Url url, Credentials credentials,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

  boost::asio::awaitable<Result<Token>> Fetch() override;

 private:
  const https::Url url_;
  const std::string form_;  // the request body; it holds the secrets
  const std::chrono::steady_clock::duration limit_;
};

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_
