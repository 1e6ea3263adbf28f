// The client handshake, in place or right after connecting.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "platform/tls/client.h"
#include "platform/tls/resumption.h"
#include "platform/tls/verify.h"

namespace platform::tls {

namespace asio = boost::asio;

namespace {

// The port of the server `stream` is connected to; "" if unknown.
std::string PeerPort(Stream& stream) {
  boost::system::error_code ec;
  auto endpoint = stream.next_layer().socket().remote_endpoint(ec);
  return ec ? std::string() : std::to_string(endpoint.port());
}

}  // namespace

asio::awaitable<Error> Handshake(Stream& stream, std::string_view host, SessionCache* sessions,
                                 Duration limit) {
  const std::string name(host);
  if (Error e = ExpectPeer(stream.native_handle(), name); e.failed())
    co_return e.Wrap("tls handshake with " + name + ": ");
  // Bound only once the name check is in place: the sessions this
  // connection receives are those of a server verified for `name`.
  if (sessions != nullptr) {
    if (std::string port = PeerPort(stream); !port.empty())
      OfferSession(stream.native_handle(), *sessions, SessionCache::Key(name, port));
  }

  stream.next_layer().expires_after(limit);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  stream.next_layer().expires_never();
  if (!ec) {
    if (sessions != nullptr) KeepResumedSession(stream.native_handle());
    co_return Error();
  }

  std::string why = ErrorText(ec);
  // "certificate verify failed" alone does not say which check failed.
  long verdict = SSL_get_verify_result(stream.native_handle());
  if (ec.category() == asio::error::get_ssl_category() && verdict != X509_V_OK)
    why += std::string(": ") + X509_verify_cert_error_string(verdict);
  co_return Error(fmt::format("tls handshake with {}: {}", name, why));
}

asio::awaitable<Error> Handshake(Stream& stream, std::string_view host, Duration limit) {
  return Handshake(stream, host, nullptr, limit);
}

asio::awaitable<Result<Stream>> Dial(std::string_view addr, Duration connect_limit,
                                     Duration handshake_limit, SessionCache* sessions) {
  const std::string address(addr);
  Result<boost::beast::tcp_stream> tcp = co_await DialTCP(address, connect_limit);
  if (!tcp.ok()) co_return tcp.error();
  Stream stream(std::move(*tcp), ClientContext());
  // DialTCP succeeded, so the address splits.
  const std::string host = SplitHostPort(address)->host;
  Error e = co_await Handshake(stream, host, sessions, handshake_limit);
  if (e.failed()) co_return e;
  co_return std::move(stream);
}

asio::awaitable<Result<Stream>> Dial(std::string_view addr, Duration connect_limit,
                                     Duration handshake_limit) {
  return Dial(addr, connect_limit, handshake_limit, nullptr);
}

}  // namespace platform::tls
