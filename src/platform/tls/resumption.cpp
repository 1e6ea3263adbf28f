// Sessions into and out of a connection. A connection bound to a cache
// carries, in its SSL object's ex_data, the cache's store (weakly) and its
// key; OpenSSL's new-session callback reads them. TLS 1.3 sessions arrive
// after the handshake, whenever the connection next reads, so the binding
// lives as long as the SSL object and is freed with it.
#include <openssl/x509.h>

#include <memory>

#include "platform/tls/resumption.h"
#include "platform/tls/store.h"

namespace platform::tls {

namespace {

struct Binding {
  std::weak_ptr<SessionCache::Store> store;
  std::string key;
};

void FreeBinding(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                 void* /*argp*/) {
  delete static_cast<Binding*>(ptr);
}

int BindingIndex() {
  // Allocated once, then only read.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeBinding);
  return index;
}

Binding* BindingOf(SSL* ssl) { return static_cast<Binding*>(SSL_get_ex_data(ssl, BindingIndex())); }

// Whether the handshake on `ssl` verified the server's certificate, name
// included. SSL_VERIFY_PEER already ends a handshake that fails it; this
// keeps a session out of the cache should that ever change.
bool Verified(SSL* ssl) {
  return (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0 && SSL_get_verify_result(ssl) == X509_V_OK &&
         SSL_get0_peer_certificate(ssl) != nullptr;
}

// Keeps a copy of `ssl`'s session `session` in its cache. A copy, because
// OpenSSL marks the connection's own session unusable when the connection
// ends without a TLS close_notify, as an SMTP client's often does after
// QUIT; RFC 5246 (7.2.1) and RFC 8446 no longer ask for that.
void Keep(SSL* ssl, const SSL_SESSION* session) {
  Binding* b = BindingOf(ssl);
  if (b == nullptr || !Verified(ssl)) return;
  std::shared_ptr<SessionCache::Store> store = b->store.lock();
  if (!store) return;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store->Put(b->key, copy);
}

// OpenSSL's new-session callback; 0: OpenSSL keeps its reference.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  Keep(ssl, session);
  return 0;
}

}  // namespace

void EnableSessionCapture(SSL_CTX* ctx) {
  // The client side only, and no store inside OpenSSL: sessions go to the
  // callback, which knows the connection's cache and key.
  SSL_CTX_set_session_cache_mode(
      ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE | SSL_SESS_CACHE_NO_AUTO_CLEAR);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  BindingIndex();
}

void OfferSession(SSL* ssl, SessionCache& cache, const std::string& key) {
  if (BindingOf(ssl) != nullptr) return;  // bound already: one key per connection
  auto* binding = new Binding{cache.store_, key};
  if (SSL_set_ex_data(ssl, BindingIndex(), binding) != 1) {
    delete binding;
    return;
  }
  if (SSL_SESSION* session = cache.store_->Take(key)) {
    SSL_set_session(ssl, session);  // takes a reference of its own
    SSL_SESSION_free(session);
  }
}

void KeepResumedSession(SSL* ssl) {
  if (SSL_session_reused(ssl) != 1 || SSL_version(ssl) >= TLS1_3_VERSION) return;
  if (const SSL_SESSION* session = SSL_get_session(ssl)) Keep(ssl, session);
}

}  // namespace platform::tls
