#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <cerrno>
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

// Accepts, without waiting, every connection waiting in the queue of the
// listening socket `fd`. The socket is made non-blocking for it, as Asio
// keeps it for its own accepts anyway.
std::vector<int> TakeQueued(int fd) {
  std::vector<int> taken;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return taken;
  while (true) {
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      taken.push_back(accepted);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return taken;  // EAGAIN: the queue is empty (or accepting failed)
  }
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

  // Gives an accepted socket of context `index` to that context's thread,
  // which alone touches its connections.
  void Hand(std::size_t index, tcp::socket socket) {
    ConfigureAccepted(socket);
    net::post(*contexts[index], [connections = homes[index].get(), socket = std::move(socket),
                                 at = std::chrono::steady_clock::now()]() mutable {
      connections->Serve(std::move(socket), at);
    });
  }
  // The same for a descriptor accepted outside Asio; any thread.
  void HandDescriptor(std::size_t index, int fd) {
    net::post(*contexts[index], [this, index, fd, at = std::chrono::steady_clock::now()] {
      tcp::socket socket(*contexts[index]);
      error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      ConfigureAccepted(socket);
      homes[index]->Serve(std::move(socket), at);
    });
  }

  // The connections of each context, by the same index. Declared first, so
  // that they outlive the contexts, whose destruction releases connections.
  std::vector<std::unique_ptr<Connections>> homes;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{*contexts.front()};
  // The acceptor's descriptor and port, for other threads (Drain, port).
  std::atomic<int> listening_fd{-1};
  std::atomic<unsigned short> port{0};
  tcp protocol = tcp::v6();  // the acceptor's, set before listening_fd
  std::string local;  // "[::]:8080", for failure texts
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> homes_busy{0};  // contexts whose drain is not over
  Error failure;
};

net::awaitable<void> Server::State::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  net::steady_timer timer(acceptor.get_executor());
  std::size_t next = 0;
  while (true) {
    net::io_context& home = *contexts[next];
    auto [ec, accepted] =
        co_await acceptor.async_accept(home, net::as_tuple(net::use_awaitable));
    // A drain closed the socket; the contexts run on until it is over. A
    // connection accepted just before is served all the same: its client
    // may have sent its request already.
    if (draining) {
      if (!ec) Hand(next, std::move(accepted));
      co_return;
    }
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      Hand(next, std::move(accepted));
      next = (next + 1) % contexts.size();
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
  StopAll();
}

// Runs on the first context. The listening socket is already shut (Drain
// did it at once, on the caller's thread); each context then drains its
// connections on its own thread, and the last one done stops them all,
// unless the time limit does it first.
void Server::State::BeginDrain(std::chrono::milliseconds limit) {
  error_code ignored;
  acceptor.close(ignored);
  auto timer = std::make_shared<net::steady_timer>(*contexts.front(), limit);
  timer->async_wait([this, timer](error_code ec) {
    if (!ec) StopAll();
  });
  homes_busy = homes.size();
  // Once more through this context's queue first: an accept that completed
  // before the socket was shut may still wait there, and the connection it
  // hands over must reach its thread before that thread's drain does, or
  // the drain could end without waiting for it.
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
  state_->protocol = endpoint.protocol();
  state_->listening_fd = acceptor.native_handle();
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
  // Shut here and now, whatever the first context is busy with: from this
  // moment the kernel refuses new connections, so a load balancer moves on
  // at once. The pending accept then fails, and the accept loop ends.
  if (int fd = state.listening_fd; fd >= 0) {
    // Shutting resets the connections the kernel has completed but nobody
    // has accepted yet, whose clients have sent their requests and would
    // see them fail (a proxy cannot retry a POST it has sent). They are
    // taken first and served like the others.
    std::vector<int> queued = TakeQueued(fd);
    ::shutdown(fd, SHUT_RDWR);
    for (std::size_t i = 0; i < queued.size(); ++i) {
      state.HandDescriptor(i % state.contexts.size(), queued[i]);
    }
  }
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
