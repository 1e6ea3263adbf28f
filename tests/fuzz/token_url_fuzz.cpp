// The token endpoint's URL on arbitrary input.
//
// Beyond what the sanitizers catch, it checks what a parsed URL promises:
// a host without brackets or blanks, a port of 1 to 65535, a target that
// starts with "/" and holds no fragment or blank, http:// only to a
// loopback host; and that the URL written again from those parts parses
// to the same parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/https/url.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::Result<platform::https::Url> url = platform::https::ParseUrl(input);
  if (!url.ok()) return 0;
  Check(!url->host.empty(), "no host");
  Check(url->host.find_first_of("[] \t\r\n@") == std::string::npos, "a bad byte in the host");
  Check(!url->port.empty() && url->port.size() <= 5 &&
            url->port.find_first_not_of("0123456789") == std::string::npos,
        "a port that is not digits");
  const unsigned long port = std::stoul(url->port);
  Check(port >= 1 && port <= 65535, "a port out of range");
  Check(url->target.starts_with('/'), "a target without its slash");
  Check(url->target.find_first_of("# \t\r\n") == std::string::npos, "a fragment or blank in the target");
  Check(url->tls || platform::https::IsLoopbackHost(url->host), "http:// to another machine");

  const std::string host = url->host.find(':') == std::string::npos ? url->host : "[" + url->host + "]";
  const std::string again =
      (url->tls ? "https://" : "http://") + host + ":" + url->port + url->target;
  platform::Result<platform::https::Url> reparsed = platform::https::ParseUrl(again);
  Check(reparsed.ok(), "the URL written again does not parse");
  Check(reparsed->tls == url->tls && reparsed->host == url->host && reparsed->port == url->port &&
            reparsed->target == url->target,
        "the URL written again parses to other parts");
  return 0;
}
