#include "platform/http/server.h"

namespace platform::http {

void Router::Handle(std::string path, Handler handler) {
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

const Handler* Router::Find(std::string_view path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

Router& DefaultRouter() {
  static Router router;
  return router;
}

}  // namespace platform::http
