// The host and port of a URL's authority (RFC 3986 section 3.2), for the
// URL readers of the token endpoint and of Redis.
//
// SplitUrlHostPort takes the authority without its user information:
// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT". The host comes without
// the brackets; an unbracketed host ends at its first colon. The port is
// the text after the colon, which must be empty or decimal digits of a
// number up to 65535 in at most five digits; `port_named` tells "HOST:"
// from "HOST". No host holds a bracket but the pair around an IPv6
// address. What a caller allows beyond that (port 0, an empty host, an
// empty port) it checks itself.
//
// A failure is one of the faults below, so that each URL reader keeps the
// wording of its own error texts.
//
// Header-only, so that the configuration's checks can use it without the
// network code.
#ifndef MAILNOTIFY_PLATFORM_URL_HOST_PORT_H_
#define MAILNOTIFY_PLATFORM_URL_HOST_PORT_H_

#include <string>
#include <string_view>

namespace platform {

enum class HostPortFault {
  kNone,
  kUnclosedBracket,  // "[::1" without its "]"
  kTextAfterBracket,  // "[::1]x": neither nothing nor ":PORT" after "]"
  kBadPort,           // not digits, or above 65535
  kBracketInHost,     // "a[b", "[[::1]": a bracket no host name or address holds
};

struct UrlHostPort {
  std::string host;
  std::string port;  // empty when none is named
  bool port_named = false;
  HostPortFault fault = HostPortFault::kNone;
};

inline UrlHostPort SplitUrlHostPort(std::string_view authority) {
  UrlHostPort out;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      out.fault = HostPortFault::kUnclosedBracket;
      return out;
    }
    out.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      out.fault = HostPortFault::kTextAfterBracket;
      return out;
    }
    out.port_named = !rest.empty();
    if (out.port_named) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    out.port_named = colon != std::string_view::npos;
    if (out.port_named) port = authority.substr(colon + 1);
  }
  if (out.host.find_first_of("[]") != std::string::npos) {
    out.fault = HostPortFault::kBracketInHost;
    return out;
  }
  const bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long number = 0;
  for (char c : digits ? port : std::string_view()) number = number * 10 + static_cast<unsigned long>(c - '0');
  if (!digits || number > 65535) {
    out.fault = HostPortFault::kBadPort;
    return out;
  }
  out.port = port;
  return out;
}

}  // namespace platform

#endif  // MAILNOTIFY_PLATFORM_URL_HOST_PORT_H_
