// PLAIN credentials (RFC 4616), an OAuth2 bearer token for XOAUTH2, and the
// host either may be sent to.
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

// An access token for XOAUTH2, made for one sign-in: the token is a secret
// like a password and appears in no error text.
struct BearerAuth {
  std::string username;
  std::string token;
  std::string host;  // the only server name the token may be sent to
};

// Which SASL mechanism Client::Auth uses with a password.
enum class AuthMechanism {
  kPlain,  // PLAIN, whatever the server lists
  kLogin,  // LOGIN, whatever the server lists
  kAuto,   // PLAIN when the server lists it, else LOGIN when listed, else PLAIN
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_AUTH_H_
