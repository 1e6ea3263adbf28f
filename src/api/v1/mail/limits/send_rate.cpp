#include "api/v1/mail/limits/send_rate.h"

namespace mail {

std::string AccountKey(std::string_view server, std::uint32_t port, std::string_view user) {
  std::string key;
  auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(server);
  add(std::to_string(port));
  add(user);
  return key;
}

}  // namespace mail
