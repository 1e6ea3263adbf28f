#include "platform/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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

// One io_context per thread, each run by its thread alone: a connection is
// handed to one of them when accepted and stays there, with its requests
// and their SMTP sessions, so its handlers never wake another thread and
// its memory is allocated and freed on one thread. The first context also
// runs the accept loop.
struct Server::State {
  State(const Router& router, const ServerOptions& options)
      : homes(MakeHomes(router, options)), contexts(MakeContexts(homes.size())) {
    for (auto& context : contexts) work.push_back(net::make_work_guard(*context));
  }

  // The first context goes first: its pending accept holds a socket made
  // for another context, which must still exist when that is destroyed.
  ~State() {
    error_code ignored;
    acceptor.close(ignored);
    work.clear();
    // Each timer goes before its context; the connections go with them.
    for (auto& home : homes) home->ReleaseTimer();
    contexts.front().reset();
  }

  static std::vector<std::unique_ptr<Connections>> MakeHomes(const Router& router,
                                                             const ServerOptions& options) {
    std::size_t threads = options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Connections>> made;
    for (std::size_t i = 0; i < threads; ++i) {
      made.push_back(std::make_unique<Connections>(router, options));
    }
    return made;
  }

  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(std::size_t threads) {
    std::vector<std::unique_ptr<net::io_context>> made;
    // The hint tells Asio that one thread runs the context.
    for (std::size_t i = 0; i < threads; ++i) {
      made.push_back(std::make_unique<net::io_context>(1));
      // A socket object makes the context open its epoll and timer
      // descriptors now: made lazily, on the first accepted socket, they
      // could fail (and throw) when the file table is full.
      tcp::socket opens_reactor(*made.back());
    }
    return made;
  }

  net::awaitable<void> AcceptLoop();
  void StopAll() {
    for (auto& context : contexts) context->stop();
  }
  void BeginDrain(std::chrono::milliseconds limit);
  // Gives an accepted socket to the next context in turn. First context only.
  void HandOff(tcp::socket socket);

  // The connections of each context, by the same index. Declared first, so
  // that they outlive the contexts, whose destruction releases connections.
  std::vector<std::unique_ptr<Connections>> homes;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{*contexts.front()};
  std::atomic<unsigned short> port{0};  // the acceptor's, for any thread
  std::string local;  // "[::]:8080", for failure texts
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> homes_busy{0};  // contexts whose drain is not over
  std::size_t next_home = 0;  // the context the next accepted socket goes to
  Error failure;
};

void Server::State::HandOff(tcp::socket socket) {
  ConfigureAccepted(socket);
  // To its thread, which alone touches its connections.
  net::post(*contexts[next_home], [connections = homes[next_home].get(),
                                   socket = std::move(socket),
                                   at = std::chrono::steady_clock::now()]() mutable {
    connections->Serve(std::move(socket), at);
  });
  next_home = (next_home + 1) % contexts.size();
}

net::awaitable<void> Server::State::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  net::steady_timer timer(acceptor.get_executor());
  while (true) {
    net::io_context& home = *contexts[next_home];
    auto [ec, accepted] =
        co_await acceptor.async_accept(home, net::as_tuple(net::use_awaitable));
    if (!ec) {
      // Even during a drain: accepted before the socket closed, it is owed
      // an answer.
      delay = std::chrono::milliseconds(0);
      HandOff(tcp::socket(std::move(accepted)));
      continue;
    }
    // A drain closed the socket; the contexts run on until it is over.
    if (draining) co_return;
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
  StopAll();
}

// Runs on the first context. Connections the kernel has completed but not
// yet handed over wait in the backlog, their requests perhaps sent already:
// closing the socket would reset them, so they are taken first. Only one
// that completes in the microseconds between the last accept and the close
// is reset. Each context then drains its connections on its own thread, and
// the last one done stops them all, unless the time limit does it first.
void Server::State::BeginDrain(std::chrono::milliseconds limit) {
  error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket = acceptor.accept(*contexts[next_home], ec);
    if (!ec) HandOff(std::move(socket));
    if (ec == net::error::connection_aborted) ec = error_code();
  }
  acceptor.close(ec);
  auto timer = std::make_shared<net::steady_timer>(*contexts.front(), limit);
  timer->async_wait([this, timer](error_code wait_error) {
    if (!wait_error) StopAll();
  });
  homes_busy = homes.size();
  // Posted behind what is queued on this context, so that a connection the
  // accept loop took just before the close (its completion already queued)
  // reaches its thread before that thread's drain begins.
  net::post(*contexts.front(), [this] {
    for (std::size_t i = 0; i < homes.size(); ++i) {
      net::post(*contexts[i], [this, i] {
        homes[i]->Drain([this] {
          if (--homes_busy == 0) StopAll();
        });
      });
    }
  });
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
  state_->port = bound.port();
  std::string host = bound.address().to_string();
  state_->local = (bound.address().is_v6() ? "[" + host + "]" : host) + ":" +
                  std::to_string(bound.port());
  return Error();
}

unsigned short Server::port() const { return state_->port; }

Error Server::Serve() {
  State& state = *state_;
  net::co_spawn(*state.contexts.front(), state.AcceptLoop(), net::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state.contexts.size(); ++i) {
    threads.emplace_back([context = state.contexts[i].get()] { context->run(); });
  }
  state.contexts.front()->run();
  state.StopAll();
  for (std::thread& thread : threads) thread.join();
  if (state.failure.failed()) return state.failure;
  return Error("http: Server closed");
}

void Server::Stop() {
  state_->stopped = true;
  state_->StopAll();
}

void Server::Drain(std::chrono::milliseconds limit) {
  State& state = *state_;
  if (state.draining.exchange(true)) return;
  net::post(*state.contexts.front(), [&state, limit] { state.BeginDrain(limit); });
}

bool Server::draining() const { return state_->draining; }

std::size_t Server::requests_in_progress() const {
  std::size_t total = 0;
  for (const auto& home : state_->homes) total += home->in_progress();
  return total;
}

Error ListenAndServe(std::string_view address, const Router& router,
                     const ServerOptions& options) {
  Server server(router, options);
  if (Error error = server.Listen(address); error.failed()) return error;
  return server.Serve();
}

}  // namespace platform::http
