/*
 * Joins a host and a port into one listening address text, and splits such a text into the two
 * again. Joining adds the brackets an IPv6 host needs and parsing strips them, so ListenAddress
 * holds the host bare.
 */
#include "platform/http/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

namespace platform::http {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool bracket = host.find(':') != std::string_view::npos && host.front() != '[';
  std::string text;
  text.reserve(host.size() + port.size() + 3);
  if (bracket) text += '[';
  text += host;
  if (bracket) text += ']';
  text += ':';
  text += port;
  return text;
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  auto fail = [address](std::string_view reason) {
    return Error("listen tcp " + std::string(address) + ": " + std::string(reason));
  };
  // The last colon separates, since an IPv6 host has colons of its own: "[::1]:8080" gives "::1"
  // and "8080".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("address " + std::string(address) + ": missing port in address");
  }
  ListenAddress result;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  result.host = std::string(host);

  std::string port(address.substr(colon + 1));
  if (port.empty()) return result;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so `value` cannot overflow however long the text is; 70000 fails
      // at its fifth digit.
      if (value > 65535) return fail("address " + port + ": invalid port");
    }
    result.port = static_cast<unsigned short>(value);
    return result;
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch{};
  // An unknown name can return 0 and leave `found` null, hence both tests.
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return fail("lookup tcp/" + port + ": unknown port");
  }
  // The services database gives the port in network byte order.
  result.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return result;
}

}  // namespace platform::http
