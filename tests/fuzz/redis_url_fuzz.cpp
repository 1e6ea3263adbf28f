// The Redis URL on arbitrary input.
//
// Beyond what the sanitizers catch, it checks what a parsed URL promises
// (a host for TCP and TLS, an absolute socket path for unix://, a port of
// at most 65535), that Display names the server without credentials, and
// that Display parses back to the same server and database.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/redis/url.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::redis::Url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::Result<Url> url = platform::redis::ParseUrl(input);
  if (!url.ok()) {
    Check(url.error().text().starts_with("redis url: "), "a failure without its prefix");
    return 0;
  }
  if (url->kind == Url::Kind::kUnix) {
    Check(url->path.starts_with('/'), "a socket path that is not absolute");
  } else {
    Check(!url->host.empty(), "no host");
    Check(!url->port.empty() && url->port.size() <= 5 &&
              url->port.find_first_not_of("0123456789") == std::string::npos && std::stoul(url->port) <= 65535,
          "a bad port");
  }
  const std::string display = url->Display();
  platform::Result<Url> again = platform::redis::ParseUrl(display);
  Check(again.ok(), "Display does not parse");
  Check(again->user.empty() && again->password.empty(), "Display holds credentials");
  Check(again->kind == url->kind && again->host == url->host && again->port == url->port &&
            again->path == url->path && again->db == url->db,
        "Display parses to another server");
  return 0;
}
