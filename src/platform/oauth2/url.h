// The token endpoint's URL: "https://HOST[:PORT]/PATH[?QUERY]", or
// "http://" to this machine only (localhost, 127.0.0.0/8, ::1), which
// keeps the credentials off the network in the clear.
//
// Header-only, so that the configuration's checks can use it without the
// network code.
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_URL_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_URL_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::oauth2 {

struct TokenUrl {
  bool tls = true;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // "443" or "80" when the URL names none
  std::string target;  // the path and query; "/" when empty
};

inline bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Fails with a text saying what is wrong with `url`; never quotes it whole.
inline Result<TokenUrl> ParseTokenUrl(std::string_view url) {
  TokenUrl out;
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
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("has an unclosed '[' in its host");
    out.host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Error("has text after its host");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error("has no host");
  if (out.host.find_first_of(" \t\r\n[]") != std::string::npos) return Error("has a bad host");
  if (out.target.find_first_of(" \t\r\n") != std::string::npos) return Error("has blanks in its path");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return Error("has a bad port");
    }
    out.port = port;
  }
  if (!out.tls && !IsLoopbackHost(out.host)) {
    return Error("must be an https:// URL (http:// only to localhost)");
  }
  return out;
}

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_URL_H_
