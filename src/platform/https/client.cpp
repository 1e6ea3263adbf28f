/*
 * Sends one POST and collects the whole reply in a coroutine. Post fixes an absolute deadline,
 * dials, and for https moves the socket into a TLS stream and completes the handshake before
 * Exchange runs. Exchange is a template, so plain and TLS connections share one write and read
 * path. Failed writes and reads come back as error values through as_tuple.
 */
#include "platform/https/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "platform/tls/client.h"

namespace platform::https {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The timer lives in the tcp_stream, so these overloads let Exchange reach it beneath either
// stream type.
boost::beast::tcp_stream& Tcp(boost::beast::tcp_stream& s) { return s; }
boost::beast::tcp_stream& Tcp(tls::Stream& s) { return s.next_layer(); }

// A colon can only mean an IPv6 address here, since Url keeps host and port apart: "::1" becomes
// "[::1]".
std::string Bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// The request and its reply over a connection that is ready; every wait
// ends by `deadline`.
template <typename Stream>
asio::awaitable<Result<Reply>> Exchange(Stream& stream, const Url& url, const Request& r,
                                        Clock::time_point deadline) {
  // The port must match its own scheme's default to be dropped: https with "80" still sends
  // "host:80".
  const bool default_port = url.port == (url.tls ? "443" : "80");
  const std::string host = Bracketed(url.host);
  http::request<http::string_body> request(http::verb::post, url.target, 11);
  request.set(http::field::host, default_port ? host : host + ":" + url.port);
  request.set(http::field::user_agent, "mailnotify");
  request.set(http::field::content_type, r.content_type);
  if (!r.accept.empty()) request.set(http::field::accept, r.accept);
  // set() replaces a field of the same name, so these can override the ones above but not
  // Connection, which is set afterwards.
  for (const auto& [name, value] : r.headers) request.set(name, value);
  request.set(http::field::connection, "close");
  request.body() = r.body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();

  auto failed = [&url](const boost::system::error_code& ec) {
    return Error(fmt::format("request to {}: {}", url.host, tls::ErrorText(ec)));
  };
  // One absolute expiry covers both the write and the read.
  Tcp(stream).expires_at(deadline);
  auto [wrote, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (wrote) co_return failed(wrote);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  parser.header_limit(kMaxReplyBytes);
  auto [read, got] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  Tcp(stream).expires_never();
  if (read) co_return failed(read);
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

asio::awaitable<Result<Reply>> Post(const Url& url, const Request& request, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  Result<boost::beast::tcp_stream> tcp = co_await tls::DialTCP(Bracketed(url.host) + ":" + url.port, limit);
  if (!tcp.ok()) co_return tcp.error();
  if (!url.tls) co_return co_await Exchange(*tcp, url, request, deadline);

  tls::Stream stream(std::move(*tcp), tls::ClientContext());
  // Dialling may have used up the time; the clamp keeps the remainder from going negative.
  const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
  if (Error e = co_await tls::Handshake(stream, url.host, left); e.failed()) co_return e;
  co_return co_await Exchange(stream, url, request, deadline);
}

}  // namespace platform::https
