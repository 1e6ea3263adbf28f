// Caller authentication: a wrapper that lets a request reach a route's
// handler only when it carries the callers' token.
//
// A request passes when it has exactly one Authorization field, whose value
// is the scheme "Bearer" (in any letter case), one or more blanks, and the
// token, exactly. Any other request (no Authorization field, two of them,
// another scheme, a wrong token) is answered with status 401,
// "WWW-Authenticate: Bearer", Content-Type application/json and the given
// refusal body; the wrapped handler is not called and the request body is
// not read (the server discards or drops it after the reply).
//
// The token is compared in constant time: the SHA-256 digests of the
// presented and the configured token are compared with CRYPTO_memcmp, so
// the time a refusal takes tells nothing of the token's bytes or length.
#ifndef MAILNOTIFY_API_BEARER_TOKEN_H_
#define MAILNOTIFY_API_BEARER_TOKEN_H_

#include <string>
#include <string_view>

#include "platform/http/server.h"

namespace api {

// `token` must not be empty (the configuration refuses requireToken without
// one); an empty token admits nobody.
platform::http::Handler RequireBearerToken(std::string_view token, std::string refusal,
                                           platform::http::Handler next);

}  // namespace api

#endif  // MAILNOTIFY_API_BEARER_TOKEN_H_
