// SessionCache: TLS sessions kept for resumption, per server name and port.
//
// A resumed handshake skips the certificate chain, its verification and the
// server's signature: OpenSSL does not check the certificate again, so a
// session stands for the checks of the handshake that made it. Hence the
// rules this cache keeps:
//   - a session is stored only from a handshake whose certificate passed
//     verification for the name the connection was made for;
//   - it is offered only to a later connection to the same name and port
//     (names compared without letter case and trailing dots, as the
//     certificate check compares them).
//
// A session is taken out when it is offered (Take), so each is used once:
// TLS 1.3 tickets are meant for one use (RFC 8446, appendix C.4), and the
// server sends fresh ones on every connection. A TLS 1.2 session, which
// the server does not renew, is put back after it resumed a handshake.
// Sessions past their lifetime are dropped when met.
//
// Bounded: at most `names` keys (the least recently used one goes first)
// and `per_name` sessions under each (the oldest goes first).
//
// Thread-safe: one cache may serve connections on every thread. It must
// outlive no connection in particular: a session a connection receives
// after its cache was destroyed is simply not kept.
//
// Used through Handshake and Dial (client.h), which bind a connection to its
// key; Take and Put are for those and for tests.
#ifndef MAILNOTIFY_PLATFORM_TLS_SESSION_CACHE_H_
#define MAILNOTIFY_PLATFORM_TLS_SESSION_CACHE_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::tls {

class SessionCache {
 public:
  explicit SessionCache(std::size_t names = 32, std::size_t per_name = 16);
  ~SessionCache();
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The key of a server: its name in lower case without trailing dots,
  // a colon, the port.
  static std::string Key(std::string_view host, std::string_view port);

  // Removes and returns the newest live session under `key`, or nullptr.
  // The caller owns the returned reference (SSL_SESSION_free).
  SSL_SESSION* Take(const std::string& key);

  // Keeps `session` (one reference, taken over) under `key`; a session
  // that cannot resume a handshake is freed instead.
  void Put(const std::string& key, SSL_SESSION* session);

  // Sessions kept, over all keys.
  std::size_t size() const;

  // The shared part, which connections may still reach after the cache is
  // gone (see above). Opaque outside the TLS module.
  struct Store;

 private:
  std::shared_ptr<Store> store_;

  friend void OfferSession(SSL* ssl, SessionCache& cache, const std::string& key);
};

}  // namespace platform::tls

#endif  // MAILNOTIFY_PLATFORM_TLS_SESSION_CACHE_H_
