// Addresses, name resolution and TCP connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "platform/tls/client.h"

namespace platform::tls {

namespace asio = boost::asio;

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [addr](std::string_view why) { return Error(fmt::format("address {}: {}", addr, why)); };
  std::size_t colon;
  HostPort out;
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (addr[close + 1] != ':') return fail("unexpected text after ']' in address");
    out.host = addr.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos)
      return fail("too many colons in address");
    out.host = addr.substr(0, colon);
  }
  out.port = addr.substr(colon + 1);
  if (out.host.find_first_of("[]") != std::string::npos || out.port.find_first_of("[]:") != std::string::npos)
    return fail("unexpected bracket or colon in address");
  return out;
}

namespace {

// The name lookup, by `deadline`. The system's resolver cannot be stopped
// once it asks (a cancel only drops lookups not yet begun), so the caller
// stops waiting instead: the lookup finishes on the resolver's thread into
// state of its own, which it holds until then.
asio::awaitable<Result<asio::ip::tcp::resolver::results_type>> Lookup(
    const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : resolver(e), wake(e) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer wake;
    bool done = false;
    boost::system::error_code error;
    asio::ip::tcp::resolver::results_type endpoints;
  };
  auto state = std::make_shared<State>(executor);
  state->wake.expires_at(deadline);
  // Both waits run on this executor, one thread, so the flag needs no lock.
  state->resolver.async_resolve(host, port, [state](const boost::system::error_code& ec,
                                                    asio::ip::tcp::resolver::results_type found) {
    state->done = true;
    state->error = ec;
    state->endpoints = std::move(found);
    state->wake.cancel();
  });
  co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state->done) {
    state->resolver.cancel();
    co_return Error(fmt::format("lookup {}: {}", host, ErrorText(boost::beast::error::timeout)));
  }
  if (state->error) co_return Error(fmt::format("lookup {}: {}", host, ErrorText(state->error)));
  co_return std::move(state->endpoints);
}

}  // namespace

asio::awaitable<Result<boost::beast::tcp_stream>> DialTCP(std::string_view addr, Duration limit) {
  const std::string address(addr);  // the caller's view may not outlive a suspension
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error().Wrap("dial tcp " + address + ": ");

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An IP address and a port number need no lookup: resolved in place, they
  // spare the hop to the resolver's thread. Names go the asynchronous way.
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code rerr;
  asio::ip::tcp::resolver::results_type endpoints = resolver.resolve(
      hp->host, hp->port, asio::ip::tcp::resolver::numeric_host | asio::ip::tcp::resolver::numeric_service,
      rerr);
  if (rerr) {
    Result<asio::ip::tcp::resolver::results_type> found = co_await Lookup(hp->host, hp->port, deadline);
    if (!found.ok()) co_return found.error();
    endpoints = std::move(*found);
  }

  boost::beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [cerr, endpoint] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cerr) co_return Error(fmt::format("dial tcp {}: {}", address, ErrorText(cerr)));
  stream.expires_never();
  // SMTP is a dialogue of short lines: without this, Nagle's algorithm holds
  // a line that follows another unanswered write (the end-of-data line after
  // the message) until the server's delayed ACK, some 40 ms per mail.
  boost::system::error_code ignored;
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(stream);
}

}  // namespace platform::tls
