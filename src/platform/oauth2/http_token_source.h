// HttpTokenSource: the token endpoint over HTTPS, with Boost.Beast's HTTP
// client on the caller's io_context.
//
// Each Fetch is one POST of token_request.h's form to the endpoint's URL
// (url.h), on a connection of its own that ends with the reply: token
// requests are rare (one an hour or so), so a kept connection would save
// nothing. Over https the certificate is checked as for SMTP (the system's
// trusted CAs, SSL_CERT_FILE and SSL_CERT_DIR honoured, the URL's host
// checked against it); the whole exchange, from the name lookup to the
// last byte of the reply, has `limit` (10 s by default). A reply body over
// 64 KiB is not read. Failure texts as token_source.h says, for example
// "oauth2 token: dial tcp login.example:443: connection refused" or
// "oauth2 token: request to login.example: timed out".
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_

#include <chrono>
#include <string>

#include "platform/oauth2/token_request.h"
#include "platform/oauth2/token_source.h"
#include "platform/oauth2/url.h"

namespace platform::oauth2 {

class HttpTokenSource final : public TokenSource {
 public:
  HttpTokenSource(TokenUrl url, Credentials credentials,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

  boost::asio::awaitable<Result<Token>> Fetch() override;

 private:
  const TokenUrl url_;
  const std::string form_;  // the request body; it holds the secrets
  const std::chrono::steady_clock::duration limit_;
};

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_HTTP_TOKEN_SOURCE_H_
