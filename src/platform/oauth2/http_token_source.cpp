/*
 * Encodes the credentials into a form body once, at construction, and posts that same body on each
 * Fetch, leaving the reply to ReadTokenReply.
 */
#include "platform/oauth2/http_token_source.h"

#include <utility>

#include "platform/https/client.h"

namespace platform::oauth2 {

namespace asio = boost::asio;

HttpTokenSource::HttpTokenSource(https::Url url, Credentials credentials,
                                 std::chrono::steady_clock::duration limit)
    : url_(std::move(url)), form_(FormBody(credentials)), limit_(limit) {}

asio::awaitable<Result<Token>> HttpTokenSource::Fetch() {
  https::Request request;
  request.content_type = "application/x-www-form-urlencoded";
  request.accept = "application/json";
  request.body = form_;
  Result<https::Reply> reply = co_await https::Post(url_, request, limit_);
  // kUnreachable makes TokenCache report the request to its observer as kFailed, not kRefused.
  if (!reply.ok()) co_return reply.error().Wrap("oauth2 token: ").AsTokenFault(TokenFault::kUnreachable);
  // The status is judged there: 401 gives kRefused, 429 kUnavailable; the host only names the
  // endpoint in failure texts.
  co_return ReadTokenReply(reply->status, reply->body, url_.host);
}

}  // namespace platform::oauth2
