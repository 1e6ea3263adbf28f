/*
 * Builds the key that tells relay accounts apart and the error for a mail out of time.
 */
#include "api/v1/mail/limits/send_rate.h"

#include <fmt/format.h>

namespace mail {

std::string AccountKey(std::string_view server, std::uint32_t port, std::string_view user) {
  std::string key;
  auto add = [&key](std::string_view part) {
    // Parts follow each other without a separator: "a", 25 and "b:c" give "1:a2:253:b:c".
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(server);
  add(std::to_string(port));
  add(user);
  return key;
}

platform::Error NoTurnWithin(std::chrono::seconds max_wait) {
  return platform::Error(fmt::format("no turn within {}s", max_wait.count()));
}

}  // namespace mail
