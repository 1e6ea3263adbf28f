// The cache's store: an LRU list of keys, each with its sessions, under one
// mutex. Held by shared_ptr so that a connection outliving the cache (a
// TLS 1.3 ticket arrives after the handshake, whenever the connection next
// reads) finds it gone instead of dangling.
#include "platform/tls/session_cache.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "platform/tls/store.h"

namespace platform::tls {

namespace {

// Whether `s` can still resume a handshake at time `now`.
bool Live(const SSL_SESSION* s, std::time_t now) {
  if (SSL_SESSION_is_resumable(s) != 1) return false;
  long start = SSL_SESSION_get_time(s);
  long life = SSL_SESSION_get_timeout(s);
  // A TLS 1.3 server states the ticket's lifetime; the client's own
  // timeout may be longer.
  if (unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(s); hint > 0)
    life = std::min<long>(life, static_cast<long>(hint));
  return now < start + life;
}

}  // namespace

SessionCache::Store::Store(std::size_t names, std::size_t per_name)
    : names_(std::max<std::size_t>(names, 1)), per_name_(std::max<std::size_t>(per_name, 1)) {}

SessionCache::Store::~Store() {
  for (Entry& e : lru_)
    for (SSL_SESSION* s : e.sessions) SSL_SESSION_free(s);
}

SSL_SESSION* SessionCache::Store::Take(const std::string& key) {
  const std::time_t now = std::time(nullptr);
  std::vector<SSL_SESSION*> dead;
  SSL_SESSION* found = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    std::deque<SSL_SESSION*>& sessions = it->second->sessions;
    while (!sessions.empty() && found == nullptr) {
      SSL_SESSION* s = sessions.back();  // the newest
      sessions.pop_back();
      --count_;
      if (Live(s, now)) {
        found = s;
      } else {
        dead.push_back(s);
      }
    }
    if (sessions.empty()) {
      lru_.erase(it->second);
      index_.erase(it);
    } else {
      lru_.splice(lru_.begin(), lru_, it->second);
    }
  }
  for (SSL_SESSION* s : dead) SSL_SESSION_free(s);
  return found;
}

void SessionCache::Store::Put(const std::string& key, SSL_SESSION* session) {
  if (!Live(session, std::time(nullptr))) {
    SSL_SESSION_free(session);
    return;
  }
  std::vector<SSL_SESSION*> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      lru_.push_front(Entry{key, {}});
      it = index_.emplace(key, lru_.begin()).first;
    } else {
      lru_.splice(lru_.begin(), lru_, it->second);
    }
    std::deque<SSL_SESSION*>& sessions = it->second->sessions;
    sessions.push_back(session);
    ++count_;
    if (sessions.size() > per_name_) {
      dropped.push_back(sessions.front());
      sessions.pop_front();
      --count_;
    }
    if (lru_.size() > names_) {
      Entry& last = lru_.back();
      dropped.insert(dropped.end(), last.sessions.begin(), last.sessions.end());
      count_ -= last.sessions.size();
      index_.erase(last.key);
      lru_.pop_back();
    }
  }
  for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
}

std::size_t SessionCache::Store::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

SessionCache::SessionCache(std::size_t names, std::size_t per_name)
    : store_(std::make_shared<Store>(names, per_name)) {}

SessionCache::~SessionCache() = default;

std::string SessionCache::Key(std::string_view host, std::string_view port) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string key;
  key.reserve(host.size() + 1 + port.size());
  for (char c : host) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  key.append(":").append(port);
  return key;
}

SSL_SESSION* SessionCache::Take(const std::string& key) { return store_->Take(key); }

void SessionCache::Put(const std::string& key, SSL_SESSION* session) { store_->Put(key, session); }

std::size_t SessionCache::size() const { return store_->size(); }

}  // namespace platform::tls
