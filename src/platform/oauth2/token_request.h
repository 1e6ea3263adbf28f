// The token request of the two grants, and the reading of its reply.
//
// With an empty refresh_token the grant is client_credentials, otherwise
// refresh_token. FormBody is the request body
// (application/x-www-form-urlencoded): grant_type, client_id,
// client_secret, scope and refresh_token, in that order, each only when
// not empty (grant_type and client_id always), every byte but the
// unreserved ones (letters, digits, "-", ".", "_", "~") percent-encoded and
// a blank as "+", since secrets often hold "+", "/" and "=".
//
// ReadTokenReply reads the endpoint's answer (RFC 6749 section 5): a 2xx
// status with a JSON object holding a non-empty access_token is a token;
// anything else fails with "oauth2 token: " and the object's `error`, ": "
// and `error_description` (CR and LF as blanks; the error alone when the
// description is empty), or, without `error`, with the HTTP status and the
// host. The reply's body is never quoted otherwise, so no token it holds
// reaches a text. A failure's TokenFault is kRefused for a 4xx status but
// 429, else kUnavailable; it carries no reply code.
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_REQUEST_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_REQUEST_H_

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/oauth2/token_source.h"

namespace platform::oauth2 {

struct Credentials {
  std::string client_id;
  std::string client_secret;
  std::string scope;
  std::string refresh_token;  // empty: the client_credentials grant
};

std::string FormEncode(std::string_view value);
std::string FormBody(const Credentials& credentials);

Result<Token> ReadTokenReply(int status, std::string_view body, std::string_view host);

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_REQUEST_H_
