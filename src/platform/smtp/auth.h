// PLAIN credentials (RFC 4616) and the host they may be sent to.
#ifndef MAILNOTIFY_PLATFORM_SMTP_AUTH_H_
#define MAILNOTIFY_PLATFORM_SMTP_AUTH_H_

#include <string>

namespace platform::smtp {

// Never changed once made; shared read-only by concurrent submissions.
struct PlainAuth {
  std::string identity;  // authorisation identity, usually empty
  std::string username;
  std::string password;
  std::string host;  // the only server name these may be sent to
};

// Which SASL mechanism Client::Auth uses.
enum class AuthMechanism {
  kPlain,  // PLAIN, whatever the server lists
  kLogin,  // LOGIN, whatever the server lists
  kAuto,   // PLAIN when the server lists it, else LOGIN when listed, else PLAIN
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_AUTH_H_
