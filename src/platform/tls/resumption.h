// Inside the TLS module: ties one connection to its entry in a SessionCache.
#ifndef MAILNOTIFY_PLATFORM_TLS_RESUMPTION_H_
#define MAILNOTIFY_PLATFORM_TLS_RESUMPTION_H_

#include <openssl/ssl.h>

#include <string>

#include "platform/tls/session_cache.h"

namespace platform::tls {

// Makes `ctx` hand every new client session to the cache its connection
// is bound to (none: the session is dropped). Called once, on the shared
// client context.
void EnableSessionCapture(SSL_CTX* ctx);

// Before the handshake on `ssl`, whose certificate check is already set up
// for the server under `key`: offers the newest cached session for `key`,
// if any, and binds `ssl` to `key` so that the sessions it receives from a
// verified server are kept there.
void OfferSession(SSL* ssl, SessionCache& cache, const std::string& key);

// After a successful handshake on a bound `ssl`: a resumed TLS 1.2 session
// goes back into the cache, as no new one will arrive for it.
void KeepResumedSession(SSL* ssl);

}  // namespace platform::tls

#endif  // MAILNOTIFY_PLATFORM_TLS_RESUMPTION_H_
