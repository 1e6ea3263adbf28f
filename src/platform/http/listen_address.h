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

// Fails with "listen tcp ADDRESS: " and the reason, for instance
// "listen tcp :70000: address 70000: invalid port".
Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_LISTEN_ADDRESS_H_
