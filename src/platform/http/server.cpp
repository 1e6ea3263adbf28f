#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/http/accept_backoff.h"
#include "platform/http/connection.h"
#include "platform/http/listen_address.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr int kKeepAliveSeconds = 15;

// The system's text for a failure, in lower case like the rest of the line.
std::string Reason(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void ConfigureAccepted(tcp::socket& socket) {
  error_code ignored;  // a socket that refuses an option is served without it
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

struct Server::State {
  State(const Router& r, const ServerOptions& o) : router(r), options(o) {}

  net::awaitable<void> AcceptLoop();

  const Router& router;
  ServerOptions options;
  net::io_context io_context;
  tcp::acceptor acceptor{io_context};
  std::string local;  // "[::]:8080", for failure texts
  std::atomic<bool> stopped{false};
  Error failure;
};

net::awaitable<void> Server::State::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  net::steady_timer timer(io_context);
  while (true) {
    auto strand = net::make_strand(io_context);
    auto [ec, accepted] =
        co_await acceptor.async_accept(strand, net::as_tuple(net::use_awaitable));
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      tcp::socket socket(std::move(accepted));
      ConfigureAccepted(socket);
      ServeConnection(std::move(socket), router);
      continue;
    }
    if (ec == net::error::connection_aborted) continue;
    if (stopped) break;
    std::string text = "accept tcp " + local + ": accept4: " + Reason(ec);
    if (IsTemporaryAcceptError(ec)) {
      delay = NextAcceptDelay(delay);
      log::Printf("http: Accept error: {}; retrying in {}", text, FormatDelay(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    failure = Error(text);
    break;
  }
  io_context.stop();
}

Server::Server(const Router& router, const ServerOptions& options)
    : state_(std::make_unique<State>(router, options)) {}

Server::~Server() = default;

Error Server::Listen(std::string_view address) {
  Result<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.error();
  auto fail = [address](std::string_view step, const error_code& ec) {
    return Error("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                 Reason(ec));
  };
  tcp::acceptor& acceptor = state_->acceptor;
  tcp::endpoint endpoint;
  error_code ec;
  if (parsed->host.empty()) {
    // One socket for IPv6 and IPv4 where the system has IPv6; IPv4 alone else.
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      if (acceptor.is_open()) acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    net::ip::address host = net::ip::make_address(parsed->host, ec);
    if (ec) return Error("listen tcp " + std::string(address) + ": invalid IP address");
    endpoint = tcp::endpoint(host, parsed->port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  std::string host = bound.address().to_string();
  state_->local = (bound.address().is_v6() ? "[" + host + "]" : host) + ":" +
                  std::to_string(bound.port());
  return Error();
}

unsigned short Server::port() const {
  error_code ec;
  tcp::endpoint bound = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : bound.port();
}

Error Server::Serve() {
  State& state = *state_;
  net::co_spawn(state.io_context, state.AcceptLoop(), net::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < std::max<std::size_t>(state.options.threads, 1); ++i) {
    threads.emplace_back([&state] { state.io_context.run(); });
  }
  state.io_context.run();
  state.io_context.stop();
  for (std::thread& thread : threads) thread.join();
  if (state.failure.failed()) return state.failure;
  return Error("http: Server closed");
}

void Server::Stop() {
  state_->stopped = true;
  state_->io_context.stop();
}

Error ListenAndServe(std::string_view address, const Router& router,
                     const ServerOptions& options) {
  Server server(router, options);
  if (Error error = server.Listen(address); error.failed()) return error;
  return server.Serve();
}

}  // namespace platform::http
