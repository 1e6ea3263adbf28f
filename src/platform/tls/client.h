// The TLS client: TCP connections to "host:port" and TLS over them.
//
// Every TLS connection uses one client context, built on first use and then
// shared read-only by all threads: the system's trusted certificate
// authorities (SSL_CTX_set_default_verify_paths, so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), TLS 1.2 up to TLS 1.3, peer verification on.
// TLS 1.0 and 1.1 are not offered (deprecated by RFC 8996).
//
// The server's certificate must be valid for the host the caller names: a
// host name is checked as a DNS name and sent as server name indication; an
// IP address is checked as an address and no server name is sent. Trailing
// dots of a name are dropped first.
//
// Every operation completes with a value, never an exception. Error texts
// say what failed and for which host:
//   "lookup mx.example.com: host not found (authoritative)"
//   "dial tcp mx.example.com:25: connection refused"
//   "tls handshake with mx.example.com: certificate verify failed: hostname mismatch"
#ifndef MAILNOTIFY_PLATFORM_TLS_CLIENT_H_
#define MAILNOTIFY_PLATFORM_TLS_CLIENT_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/tls/session_cache.h"

namespace platform::tls {

// A TCP connection with TLS on top. The TCP layer (next_layer()) carries the
// time limits: expires_after on it bounds the TLS operations as well.
using Stream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

using Duration = std::chrono::steady_clock::duration;

// The shared client context described above.
boost::asio::ssl::context& ClientContext();

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

// Splits "host:port", "[v6]:port". Fails for a missing port or an address
// with more than one colon outside brackets ("mx:25:25").
Result<HostPort> SplitHostPort(std::string_view addr);

// Resolves the host of `addr` and connects to the first address that
// answers, all within `limit`. The connection runs on the caller's executor.
boost::asio::awaitable<Result<boost::beast::tcp_stream>> DialTCP(std::string_view addr,
                                                                 Duration limit);

// Runs the client handshake on `stream`, whose TCP layer is connected, for
// the server `host` (SNI and certificate check as above), within `limit`.
// This is the in-place upgrade of a plain connection (STARTTLS).
boost::asio::awaitable<Error> Handshake(Stream& stream, std::string_view host, Duration limit);

// The same, resuming a session that `sessions` keeps for `host` and the
// port the TCP layer is connected to, when there is one, and keeping there
// the sessions this connection receives from the verified server. A null
// `sessions` is the handshake above. One cache may serve any number of
// connections at once.
boost::asio::awaitable<Error> Handshake(Stream& stream, std::string_view host,
                                        SessionCache* sessions, Duration limit);

// The text of a socket or TLS failure, first letter in lower case
// ("connection refused"); "timed out" for a limit that ran out.
std::string ErrorText(const boost::system::error_code& ec);

// DialTCP and Handshake in one: a connection that is TLS from its first
// byte. The host of `addr` is the name the certificate must be valid for.
boost::asio::awaitable<Result<Stream>> Dial(std::string_view addr, Duration connect_limit,
                                            Duration handshake_limit);
// The same, resuming sessions from `sessions` (nullptr: none) as Handshake
// does.
boost::asio::awaitable<Result<Stream>> Dial(std::string_view addr, Duration connect_limit,
                                            Duration handshake_limit, SessionCache* sessions);

}  // namespace platform::tls

#endif  // MAILNOTIFY_PLATFORM_TLS_CLIENT_H_
