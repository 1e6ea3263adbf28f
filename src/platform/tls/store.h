// Inside the TLS module: the shared state of a SessionCache.
#ifndef MAILNOTIFY_PLATFORM_TLS_STORE_H_
#define MAILNOTIFY_PLATFORM_TLS_STORE_H_

#include <openssl/ssl.h>

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/tls/session_cache.h"

namespace platform::tls {

// Take and Put as SessionCache describes them; every member under mu_.
struct SessionCache::Store {
  Store(std::size_t names, std::size_t per_name);
  ~Store();

  SSL_SESSION* Take(const std::string& key);
  void Put(const std::string& key, SSL_SESSION* session);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::deque<SSL_SESSION*> sessions;  // oldest first; one reference each
  };

  const std::size_t names_;
  const std::size_t per_name_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t count_ = 0;
};

}  // namespace platform::tls

#endif  // MAILNOTIFY_PLATFORM_TLS_STORE_H_
