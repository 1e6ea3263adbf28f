/*
 * Turns a Redis URL into a Url, and a Url back into text for display or dialling. ParseUrl cuts
 * the text from left to right: the scheme picks the kind, the last "@" before the path ends the
 * credentials, and the rest is a socket path or a host, port and database number. The first part
 * that does not fit ends the parse with an error.
 */
#include "platform/redis/url.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/http/path.h"
#include "platform/url_host_port.h"

namespace platform::redis {
namespace {

Error Fail(std::string_view why) { return Error(fmt::format("redis url: {}", why)); }

// Empty text leaves `db` as it was, so the default of 0 stands. The check of `end` refuses
// trailing text such as "3x", and a number over 32 bits fails through `ec`.
bool ParseDb(std::string_view text, std::uint32_t& db) {
  if (text.empty()) return true;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string Url::Display() const {
  switch (kind) {
    case Kind::kUnix: return fmt::format("unix://{}?db={}", path, db);
    case Kind::kTls: return fmt::format("rediss://{}/{}", Address(), db);
    case Kind::kTcp: break;
  }
  return fmt::format("redis://{}/{}", Address(), db);
}

// `host` is kept without brackets, so a colon in it marks an IPv6 address: "::1" becomes
// "[::1]:6379".
std::string Url::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return Fail("no scheme; use redis://, rediss:// or unix://");
  }
  std::string_view scheme = text.substr(0, scheme_end);
  if (scheme == "redis") {
    url.kind = Url::Kind::kTcp;
  } else if (scheme == "rediss") {
    url.kind = Url::Kind::kTls;
  } else if (scheme == "unix") {
    url.kind = Url::Kind::kUnix;
  } else {
    return Fail(fmt::format("unknown scheme \"{}\"; use redis://, rediss:// or unix://", scheme));
  }
  std::string_view rest = text.substr(scheme_end + 3);

  // The credentials end at the last "@" before the path: a password may
  // hold an "@" of its own only percent-encoded, but a lenient reading of a
  // raw one costs nothing.
  std::size_t path_start = url.kind == Url::Kind::kUnix ? rest.find('/') : rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    std::size_t colon = credentials.find(':');
    std::string_view user = colon == std::string_view::npos ? credentials : credentials.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : credentials.substr(colon + 1);
    // "redis://secret@host" is a password alone, as most clients read it.
    if (colon == std::string_view::npos) std::swap(user, password);
    // Decoding comes after the split at the colon, so an encoded one stays inside its part:
    // "a%3Ab:c" gives user "a:b" and password "c".
    if (!http::PercentDecode(user, &url.user) || !http::PercentDecode(password, &url.password)) {
      return Fail("bad percent-encoding in the credentials");
    }
    rest.remove_prefix(at + 1);
    authority.remove_prefix(at + 1);
    // path_start is an index into `rest`, which has just lost its front. In "u:p@h/2" the "@" is
    // at 3 and the "/" at 5; with 4 characters gone, "h/2" has its "/" at 1.
    if (path_start != std::string_view::npos) path_start -= at + 1;
  }

  if (url.kind == Url::Kind::kUnix) {
    if (!authority.empty() || rest.empty() || rest.front() != '/') {
      return Fail("a unix:// URL names an absolute socket path");
    }
    std::size_t query = rest.find('?');
    url.path = rest.substr(0, query);
    if (query != std::string_view::npos) {
      std::string_view q = rest.substr(query + 1);
      if (!q.starts_with("db=") || !ParseDb(q.substr(3), url.db)) {
        return Fail("the only query a unix:// URL takes is ?db=N");
      }
    }
    return url;
  }

  UrlHostPort split = SplitUrlHostPort(authority);
  switch (split.fault) {
    case HostPortFault::kNone: break;
    case HostPortFault::kUnclosedBracket: return Fail("missing ']' after an IPv6 address");
    case HostPortFault::kTextAfterBracket: return Fail("unexpected text after ']'");
    case HostPortFault::kBadPort: return Fail("the port must be a number from 0 to 65535");
    case HostPortFault::kBracketInHost: return Fail("a bracket out of place in the host");
  }
  url.host = std::move(split.host);
  if (url.host.empty()) return Fail("no host");
  // "h:" names a port but leaves it empty and is refused, while "h" names none and keeps the
  // default.
  if (split.port_named && split.port.empty()) return Fail("the port must be a number from 0 to 65535");
  if (split.port_named) url.port = std::move(split.port);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  if (path.starts_with('?')) return Fail("unexpected query; the database goes in the path");
  // A lone "/" leaves an empty path and so database 0. A query after the number, as in "/2?x",
  // fails in ParseDb.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!ParseDb(path, url.db)) return Fail("the path must be a database number");
  return url;
}

}  // namespace platform::redis
