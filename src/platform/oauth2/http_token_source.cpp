#include "platform/oauth2/http_token_source.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/tls/client.h"

namespace platform::oauth2 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxReplyBytes = 64 * 1024;

boost::beast::tcp_stream& Tcp(boost::beast::tcp_stream& s) { return s; }
boost::beast::tcp_stream& Tcp(tls::Stream& s) { return s.next_layer(); }

// A failure before the endpoint could answer.
Error Unreachable(const Error& e) {
  return e.Wrap("oauth2 token: ").AsTokenFault(TokenFault::kUnreachable);
}

// The request, its reply, and the reply read into a token, over a
// connection that is ready; every wait ends by `deadline`.
template <typename Stream>
asio::awaitable<Result<Token>> Exchange(Stream& stream, const TokenUrl& url, const std::string& form,
                                        Clock::time_point deadline) {
  const bool default_port = url.port == (url.tls ? "443" : "80");
  const std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  http::request<http::string_body> request(http::verb::post, url.target, 11);
  request.set(http::field::host, default_port ? host : host + ":" + url.port);
  request.set(http::field::user_agent, "mailnotify");
  request.set(http::field::content_type, "application/x-www-form-urlencoded");
  request.set(http::field::accept, "application/json");
  request.set(http::field::connection, "close");
  request.body() = form;
  request.prepare_payload();

  auto failed = [&url](const boost::system::error_code& ec) {
    return Error(TokenFault::kUnreachable,
                 fmt::format("oauth2 token: request to {}: {}", url.host, tls::ErrorText(ec)));
  };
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
  const http::response<http::string_body>& reply = parser.get();
  co_return ReadTokenReply(static_cast<int>(reply.result_int()), reply.body(), url.host);
}

}  // namespace

HttpTokenSource::HttpTokenSource(TokenUrl url, Credentials credentials, Clock::duration limit)
    : url_(std::move(url)), form_(FormBody(credentials)), limit_(limit) {}

asio::awaitable<Result<Token>> HttpTokenSource::Fetch() {
  const Clock::time_point deadline = Clock::now() + limit_;
  const std::string host = url_.host.find(':') == std::string::npos ? url_.host : "[" + url_.host + "]";
  const std::string addr = host + ":" + url_.port;
  Result<boost::beast::tcp_stream> tcp = co_await tls::DialTCP(addr, limit_);
  if (!tcp.ok()) co_return Unreachable(tcp.error());
  if (!url_.tls) co_return co_await Exchange(*tcp, url_, form_, deadline);

  tls::Stream stream(std::move(*tcp), tls::ClientContext());
  const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
  if (Error e = co_await tls::Handshake(stream, url_.host, left); e.failed()) {
    co_return Unreachable(e);
  }
  co_return co_await Exchange(stream, url_, form_, deadline);
}

}  // namespace platform::oauth2
