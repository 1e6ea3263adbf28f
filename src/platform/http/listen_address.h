// The listening address text: an optional literal IP address, ":", and a
// port text (empty for any free port, decimal digits, or a service name
// looked up in the services database).
#ifndef MAILNOTIFY_PLATFORM_HTTP_LISTEN_ADDRESS_H_
#define MAILNOTIFY_PLATFORM_HTTP_LISTEN_ADDRESS_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct ListenAddress {
  std::string host;  // empty: every local address
  unsigned short port = 0;
};

// The listening address text of `host` (a literal IP address, or empty for
// every local address) and `port`: "127.0.0.1:8080", ":8080", and an IPv6
// address in brackets, "[::1]:8080" (kept as it is when already bracketed).
std::string JoinHostPort(std::string_view host, std::string_view port);

// Fails with "listen tcp ADDRESS: " and the reason, for instance
// "listen tcp :70000: address 70000: invalid port".
Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_LISTEN_ADDRESS_H_
