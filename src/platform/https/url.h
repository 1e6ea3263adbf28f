// The URL of an HTTPS peer (a token endpoint, a webhook receiver):
// "https://HOST[:PORT]/PATH[?QUERY]", or "http://" to this machine only
// (localhost, 127.0.0.0/8, ::1), which keeps credentials and signed events
// off the network in the clear.
//
// Header-only, so that the configuration's checks can use it without the
// network code.
#ifndef MAILNOTIFY_PLATFORM_HTTPS_URL_H_
#define MAILNOTIFY_PLATFORM_HTTPS_URL_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/url_host_port.h"

namespace platform::https {

struct Url {
  bool tls = true;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // "443" or "80" when the URL names none
  std::string target;  // the path and query; "/" when empty
};

// Whether `host` is this machine: "localhost", or an address in 127.0.0.0/8
// or ::1 written as inet_pton reads it. Anything else that merely looks
// like one ("127.0.0.256", "127.0.0.1.", "0177.0.0.1") is a name for the
// resolver, which may answer with any address, and so is not.
inline bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Fails with a text saying what is wrong with `url`; never quotes it whole.
inline Result<Url> ParseUrl(std::string_view url) {
  Url out;
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    out.tls = false;
    url.remove_prefix(7);
  } else {
    return Error("must be an https:// URL");
  }
  const std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (const std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.empty() || out.target.front() != '/') out.target = "/" + out.target;
  if (authority.find('@') != std::string_view::npos) return Error("must not hold user information");
  UrlHostPort split = SplitUrlHostPort(authority);
  switch (split.fault) {
    case HostPortFault::kNone: break;
    case HostPortFault::kUnclosedBracket: return Error("has an unclosed '[' in its host");
    case HostPortFault::kTextAfterBracket: return Error("has text after its host");
    case HostPortFault::kBadPort: return Error("has a bad port");
    case HostPortFault::kBracketInHost: return Error("has a bad host");
  }
  out.host = std::move(split.host);
  if (out.host.empty()) return Error("has no host");
  if (out.host.find_first_of(" \t\r\n") != std::string::npos) return Error("has a bad host");
  if (out.target.find_first_of(" \t\r\n") != std::string::npos) return Error("has blanks in its path");
  if (split.port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else if (split.port.find_first_not_of('0') == std::string::npos) {
    return Error("has a bad port");
  } else {
    out.port = std::move(split.port);
  }
  if (!out.tls && !IsLoopbackHost(out.host)) {
    return Error("must be an https:// URL (http:// only to localhost)");
  }
  return out;
}

}  // namespace platform::https

#endif  // MAILNOTIFY_PLATFORM_HTTPS_URL_H_
