/*
 * Maps request paths to handlers through an exact table and a prefix table. Registering a key
 * again replaces its handler, and lookups return pointers into the tables.
 */
#include "platform/http/server.h"

namespace platform::http {

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

void Router::HandleBelow(std::string prefix, Handler handler) {
  prefixes_.insert_or_assign(std::move(prefix), std::move(handler));
}

const Handler* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  if (it != routes_.end()) return &it->second;
  const Handler* found = nullptr;
  std::size_t longest = 0;
  for (const auto& [prefix, handler] : prefixes_) {
    // With "/a/" and "/a/b/" registered, "/a/b/c" takes the second; an empty prefix never wins.
    if (path.starts_with(prefix) && prefix.size() > longest) {
      found = &handler;
      longest = prefix.size();
    }
  }
  return found;
}

Router& DefaultRouter() {
  static Router router;
  return router;
}

}  // namespace platform::http
