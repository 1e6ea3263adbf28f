// Inside the TLS module: binds one connection to the server it must reach.
#ifndef MAILNOTIFY_PLATFORM_TLS_VERIFY_H_
#define MAILNOTIFY_PLATFORM_TLS_VERIFY_H_

#include <openssl/ssl.h>

#include <string_view>

#include "platform/error.h"

namespace platform::tls {

// Makes the handshake on `ssl` accept only a certificate valid for `host`
// (trailing dots dropped): a DNS name, also sent as server name indication,
// or an IP address, checked as an address and not sent.
Error ExpectPeer(SSL* ssl, std::string_view host);

}  // namespace platform::tls

#endif  // MAILNOTIFY_PLATFORM_TLS_VERIFY_H_
