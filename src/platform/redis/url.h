// Where a Redis server is, and how to log in to it, from a URL:
//
//   redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]    plain TCP
//   rediss://[[USER]:PASSWORD@]HOST[:PORT][/DB]   TLS from the first byte
//   unix://[[USER]:PASSWORD@]/PATH[?db=DB]        a local socket
//
// The port defaults to 6379 and the database to 0; HOST may be an IPv6
// address in brackets. USER and PASSWORD are percent-decoded, so that a
// password may hold "@", ":" or "/". A password given here takes the place
// of REDIS_PASSWORD (see Options in client.h).
//
// Passwords never leave this record but to the server: Display() names the
// server without them, and is what log lines and error texts use. Neither
// ParseUrl's error texts quote the URL.
#ifndef MAILNOTIFY_PLATFORM_REDIS_URL_H_
#define MAILNOTIFY_PLATFORM_REDIS_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::redis {

struct Url {
  enum class Kind { kTcp, kTls, kUnix };
  Kind kind = Kind::kTcp;
  std::string host;  // without brackets; empty for kUnix
  std::string port = "6379";
  std::string path;  // the socket's path, for kUnix
  std::uint32_t db = 0;
  std::string user;      // empty: the default user
  std::string password;  // empty: none given in the URL

  // "redis://HOST:PORT/DB", "rediss://…", "unix:///PATH?db=DB": no credentials.
  std::string Display() const;
  // "HOST:PORT" as DialTCP takes it (an IPv6 host in brackets).
  std::string Address() const;
};

// Fails with one line saying what is wrong ("redis url: unknown scheme
// \"http\"; use redis://, rediss:// or unix://").
Result<Url> ParseUrl(std::string_view text);

}  // namespace platform::redis

#endif  // MAILNOTIFY_PLATFORM_REDIS_URL_H_
