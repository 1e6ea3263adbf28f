#include "platform/http/connection.h"

#include <execinfo.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>

#include "platform/http/body_decoder.h"
#include "platform/http/path.h"
#include "platform/http/request_head.h"
#include "platform/http/response.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kUse = net::as_tuple(net::use_awaitable);

constexpr std::size_t kHeadReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 16 * 1024;
// An unread body up to this size is read and dropped after the reply so
// that the connection can carry on; a longer one closes it.
constexpr std::size_t kDiscardBytes = 256 * 1024;
// After an error reply, what the peer still sends is read and dropped for
// a while before the socket closes: closing with unread input makes the
// kernel reset the connection, and the peer could lose the reply.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// When a drain begins, a connection that has not begun its first request
// has this long to begin it; then it is closed like an idle one.
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

std::string RemoteText(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  net::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

// Shuts the sending side, drops what the peer still sends until it closes,
// 1 MiB has come or half a second has passed, then closes.
net::awaitable<void> LingeringClose(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    auto expired = std::make_shared<bool>(false);
    net::steady_timer timer(socket.get_executor(), kLingerTime);
    // The timer and the socket run on this connection's one thread.
    timer.async_wait([&socket, expired](error_code wait_error) {
      if (wait_error || *expired) return;
      *expired = true;
      error_code ignored;
      socket.cancel(ignored);
    });
    std::string scratch(kHeadReadBytes, '\0');
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      auto [read_error, n] = co_await socket.async_read_some(net::buffer(scratch), kUse);
      if (read_error) break;
      dropped += n;
    }
    *expired = true;  // the socket may be gone by the time the timer fires
    timer.cancel();
  }
  socket.close(ec);
}

void LogPanic(const std::string& remote, std::string_view what) {
  void* frames[64];
  int depth = backtrace(frames, 64);
  std::string trace;
  if (char** symbols = backtrace_symbols(frames, depth)) {
    for (int i = 0; i < depth; ++i) trace.append(symbols[i]).append("\n");
    std::free(symbols);
  }
  log::Printf("http: panic serving {}: {}\n{}", remote, what, trace);
}

}  // namespace

using Clock = std::chrono::steady_clock;

// What a connection keeps between requests: its socket, the pipelined bytes
// of the next request (usually none), its places in its thread's lists, and
// the deadline the guard is timing.
struct Connection {
  Connection(tcp::socket s, Connections& h, Clock::time_point accepted)
      : socket(std::move(s)), home(h), accepted_at(accepted) {
    home.Link(*this);
  }
  ~Connection() {
    home.Untime(*this);
    home.Unlink(*this);
  }

  // The head of the next request starts to be awaited: its time runs from
  // the accept for the first request, from now (its first byte) for others.
  void TimeHead() { home.TimeHead(*this, first ? accepted_at : Clock::now()); }
  // A read of body bytes starts: the body may go this long without one.
  void TimeBody() { home.TimeBody(*this); }
  // Nothing is being timed (a handler at work, a reply being written).
  void Untime() { home.Untime(*this); }

  tcp::socket socket;
  Connections& home;
  std::string pending;
  Connection* prev = nullptr;  // every connection of the thread
  Connection* next = nullptr;
  Connections::Timed* timed = nullptr;  // the guard's list it is in, if any
  Connection* timed_prev = nullptr;
  Connection* timed_next = nullptr;
  Clock::time_point deadline;  // in that list
  Clock::time_point accepted_at;
  bool busy = false;       // a coroutine serves its requests
  bool first = true;       // no request head has been read yet
  bool timed_out = false;  // the guard closed it
  bool awaited = false;    // in a drain, its first request is still awaited
};

namespace {

// One request on its connection: the head already read, the body read on
// demand by the handler.
class Exchange final : public Request {
 public:
  Exchange(Connection& connection, std::string buffered, RequestHead& head)
      : connection_(connection),
        socket_(connection.socket),
        buffered_(std::move(buffered)),
        decoder_(head.framing, head.content_length),
        content_length_(head.framing == BodyFraming::kLength ? head.content_length : 0),
        expect_continue_(head.expect_continue) {
    method = std::move(head.method);
    target = std::move(head.target);
    path = std::move(head.path);
    query = std::move(head.query);
    version = head.version;
    headers = std::move(head.headers);
    remote = RemoteText(socket_);
  }

  net::awaitable<Body> ReadBody(std::size_t limit) override {
    Body body;
    if (decoder_.status() != BodyDecoder::Status::kMore || failed_) co_return body;
    body.over_limit = content_length_ > limit;
    if (body.over_limit && expect_continue_) {
      // Known to be too long and not sent yet: the client waits for an
      // invitation, so it is not invited; the reply goes out at once and the
      // connection closes after it.
      failed_ = true;
      co_return body;
    }
    bool continued = co_await SendContinue();
    if (!continued) {
      body.broken = true;
      co_return body;
    }
    while (true) {
      if (!body.over_limit) MakeRoom(body.data);
      buffered_.erase(0, decoder_.Feed(buffered_, &body.data));
      if (body.over_limit || body.data.size() > limit) {
        // Too long to keep: the rest is read and dropped rather than left
        // unread, because most clients send the whole body before they read
        // the reply, and would otherwise lose it to a reset connection.
        body.over_limit = true;
        if (!body.data.empty()) body.data = std::string();
      }
      if (decoder_.status() == BodyDecoder::Status::kDone) co_return body;
      if (decoder_.status() == BodyDecoder::Status::kError) {
        body.broken = true;
        failed_ = true;
        co_return body;
      }
      bool filled = co_await Fill();
      if (!filled) {
        body.broken = true;
        if (connection_.timed_out) {
          body.abandoned = true;
          body.data = std::string();
        }
        co_return body;
      }
    }
  }

  // Reads and drops the rest of the body, at most `limit` bytes of it.
  // True when the body has ended, so that the connection can go on.
  net::awaitable<bool> Discard(std::size_t limit) {
    if (failed_) co_return false;
    if (decoder_.status() == BodyDecoder::Status::kDone) co_return true;
    // The client waits for "100 Continue" before it sends the body: it
    // never got one, so nothing on the connection can be trusted to follow.
    if (expect_continue_) co_return false;
    std::string dropped;
    std::size_t total = 0;
    while (true) {
      buffered_.erase(0, decoder_.Feed(buffered_, &dropped));
      total += dropped.size();
      dropped.clear();
      if (decoder_.status() == BodyDecoder::Status::kDone) co_return true;
      if (total > limit || decoder_.status() == BodyDecoder::Status::kError) co_return false;
      bool filled = co_await Fill();
      if (!filled) co_return false;
    }
  }

  // The body could not be read to its end (too long, broken, malformed).
  bool failed() const { return failed_; }

  // Bytes received after this request: the beginning of the next one.
  std::string TakeLeftover() {
    // A copy sized to the leftover, not the read buffer's capacity, is what
    // waits with an idle connection.
    return buffered_.empty() ? std::string() : std::string(buffered_);
  }

 private:
  net::awaitable<bool> SendContinue() {
    if (!expect_continue_) co_return true;
    expect_continue_ = false;
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(kContinue), kUse);
    if (ec) failed_ = true;
    co_return !ec;
  }

  // Room in `data` for the body bytes buffered now. The told length is a
  // promise, not bytes: a client may announce the largest body allowed and
  // send a byte a minute, so room grows with what has come, doubling, and
  // never past the told length. A body that came whole with its head takes
  // one allocation; once half of it has come, the rest gets room at once.
  void MakeRoom(std::string& data) const {
    if (content_length_ == 0) return;  // chunked: the string's own growth
    std::uint64_t need = std::min<std::uint64_t>(data.size() + buffered_.size(), content_length_);
    if (need <= data.capacity()) return;
    std::uint64_t doubled = std::uint64_t{data.capacity()} * 2;
    std::uint64_t room = need * 2 >= content_length_ ? content_length_ : std::max(need, doubled);
    data.reserve(static_cast<std::size_t>(std::min(room, content_length_)));
  }

  // Reads more bytes into the (consumed) buffer; false on end or failure.
  net::awaitable<bool> Fill() {
    buffered_.resize(kBodyReadBytes);
    connection_.TimeBody();
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buffered_), kUse);
    connection_.Untime();
    buffered_.resize(n);
    if (ec) failed_ = true;
    co_return !ec;
  }

  Connection& connection_;
  tcp::socket& socket_;
  std::string buffered_;
  BodyDecoder decoder_;
  std::uint64_t content_length_;  // 0 when the body is chunked or absent
  bool expect_continue_;
  bool failed_ = false;
};

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Serves one request; false when the connection is to be closed (or
// already is). The server's observer, if any, is told of the request.
net::awaitable<bool> ServeRequest(Connection& connection) {
  tcp::socket& socket = connection.socket;
  const Router& router = connection.home.router();
  ServerObserver* const observer = connection.home.options().observer;
  std::string buffer = std::move(connection.pending);
  connection.pending = std::string();
  HeadParse parse;
  connection.TimeHead();
  while (true) {
    parse = ParseRequestHead(buffer, parse.scanned);
    if (parse.failure != HeadFailure::kNone) {
      connection.Untime();
      if (observer) observer->RequestStarted();
      std::string_view bytes = FailureReply(parse.failure);
      auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes), kUse);
      if (observer) observer->RequestDone(ec ? 0 : FailureStatus(parse.failure));
      co_await LingeringClose(socket);
      co_return false;
    }
    if (parse.length != 0) break;
    std::size_t old = buffer.size();
    std::size_t want = std::clamp(old, kHeadReadBytes, std::size_t{64} * 1024);
    buffer.resize(old + want);
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer.data() + old, want), kUse);
    buffer.resize(old + n);
    if (ec) co_return false;  // the connection ended (or was cut) while a request was awaited
  }
  connection.Untime();
  connection.first = false;
  buffer.erase(0, parse.length);
  RequestHead& head = parse.head;
  if (observer) observer->RequestStarted();

  FramingContext context;
  context.version = head.version;
  context.head_method = head.method == "HEAD";
  context.wants_close = head.wants_close;
  context.wants_keep_alive = head.wants_keep_alive;
  context.must_close = head.close_after;
  const bool expect_failed = head.expect_failed;
  Exchange exchange(connection, std::move(buffer), head);

  Reply reply;
  const Handler* handler = nullptr;
  std::string clean;
  if (expect_failed) {
    reply.set_status(417);
    context.must_close = true;
  } else if (exchange.path == "*") {
    reply.set_status(400);
    context.must_close = true;
  } else if (clean = CleanPath(exchange.path); clean != exchange.path) {
    std::string location = EscapePath(clean);
    if (!exchange.query.empty()) location += "?" + exchange.query;
    reply.set_status(301);
    reply.SetHeader("Location", location);
    if (exchange.method == "GET") {
      reply.SetHeader("Content-Type", "text/html; charset=utf-8");
      reply.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    }
  } else if ((handler = router.Find(exchange.path)) == nullptr) {
    reply.set_status(404);
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.Write("404 page not found\n");
  }

  if (handler != nullptr) {
    std::string failure;
    bool panicked = false;
    try {
      co_await (*handler)(reply, exchange);
    } catch (const std::exception& e) {
      panicked = true;
      failure = e.what();
    } catch (...) {
      panicked = true;
      failure = "unknown exception";
    }
    if (panicked) {
      LogPanic(exchange.remote, failure);
      if (observer) observer->RequestDone(0);
      error_code ignored;
      socket.close(ignored);
      co_return false;
    }
  }

  // The guard closed the connection: no reply.
  if (connection.timed_out) {
    if (observer) observer->RequestDone(0);
    co_return false;
  }

  if (!context.must_close) {
    bool drained = co_await exchange.Discard(kDiscardBytes);
    if (!drained) context.must_close = true;
  }
  if (connection.timed_out) {
    if (observer) observer->RequestDone(0);
    co_return false;
  }
  if (exchange.failed()) context.must_close = true;
  // A drain lets this reply go out, then the connection ends.
  if (connection.home.draining()) context.must_close = true;
  context.now = std::time(nullptr);
  FramedReply framed = FrameReply(reply, context);
  auto [ec, n] = co_await net::async_write(socket, net::buffer(framed.bytes), kUse);
  if (observer) observer->RequestDone(ec ? 0 : reply.status());
  if (ec) co_return false;
  if (!framed.keep_alive) {
    co_await LingeringClose(socket);
    co_return false;
  }
  connection.pending = exchange.TakeLeftover();
  co_return true;
}

void WaitForRequest(std::shared_ptr<Connection> connection);

// Serves requests while they come without a pause; then the coroutine ends
// and the connection waits for readability with nothing but a small
// callback, so an idle connection holds no coroutine frame at all.
net::awaitable<void> ServeRequests(std::shared_ptr<Connection> connection) {
  bool keep = true;
  while (keep) {
    keep = co_await ServeRequest(*connection);
    if (connection->pending.empty()) break;
  }
  Connections& home = connection->home;
  home.Idle(*connection);
  // Dropping the last reference closes the socket.
  if (keep && !home.draining()) WaitForRequest(std::move(connection));
}

void WaitForRequest(std::shared_ptr<Connection> connection) {
  tcp::socket& socket = connection->socket;
  socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection)](
                                                error_code ec) mutable {
    Connections& home = connection->home;
    if (ec || (home.draining() && !connection->busy)) {
      home.Idle(*connection);
      return;
    }
    home.Busy(*connection);
    connection->awaited = false;
    auto executor = connection->socket.get_executor();
    net::co_spawn(executor, ServeRequests(std::move(connection)), net::detached);
  });
}

}  // namespace

Connections::Connections(const Router& router, const ServerOptions& options)
    : router_(router), options_(options) {}

Connections::~Connections() = default;

void Connections::Serve(tcp::socket socket, Clock::time_point accepted) {
  if (drained_called_) return;  // too late: the server is about to stop
  if (!timer_) timer_.emplace(socket.get_executor());
  auto connection = std::make_shared<Connection>(std::move(socket), *this, accepted);
  connection->TimeHead();
  if (draining_) {  // accepted before the socket closed
    Await(*connection);
    CloseAwaitedAfterGrace();
  }
  WaitForRequest(std::move(connection));
}

void Connections::Await(Connection& connection) {
  Busy(connection);
  connection.awaited = true;
}

void Connections::ReleaseTimer() { timer_.reset(); }

void Connections::TimeHead(Connection& connection, Clock::time_point from) {
  if (options_.head_time == Clock::duration::zero()) return;
  Time(connection, heads_, from + options_.head_time);
}

void Connections::TimeBody(Connection& connection) {
  if (options_.body_time == Clock::duration::zero()) return;
  Time(connection, bodies_, Clock::now() + options_.body_time);
}

// Every deadline in a list is its start plus the same limit, so appending
// keeps the list in deadline order (within the moment by which an accept
// time may precede the clock read of a connection timed earlier). A first
// request's head, timed from the accept, keeps its place when its bytes
// begin to come.
void Connections::Time(Connection& connection, Timed& list, Clock::time_point deadline) {
  if (connection.timed == &list && connection.deadline == deadline) return;
  Untime(connection);
  connection.deadline = deadline;
  connection.timed = &list;
  connection.timed_prev = list.last;
  connection.timed_next = nullptr;
  if (list.last != nullptr) list.last->timed_next = &connection;
  else list.first = &connection;
  list.last = &connection;
  // An armed timer that fires earlier re-arms then; only an idle timer or
  // a later one is set here, which is rare: once per limit's length or so.
  if (!armed_ || deadline < armed_at_) Arm(deadline);
}

void Connections::Untime(Connection& connection) {
  Timed* list = connection.timed;
  if (list == nullptr) return;
  if (connection.timed_prev != nullptr) connection.timed_prev->timed_next = connection.timed_next;
  else list->first = connection.timed_next;
  if (connection.timed_next != nullptr) connection.timed_next->timed_prev = connection.timed_prev;
  else list->last = connection.timed_prev;
  connection.timed = nullptr;
  connection.timed_prev = connection.timed_next = nullptr;
}

void Connections::Arm(Clock::time_point at) {
  if (!timer_) return;
  armed_ = true;
  armed_at_ = at;
  timer_->expires_at(at);  // a pending wait ends with operation_aborted
  timer_->async_wait([this](error_code ec) {
    if (!ec) Expired();
  });
}

// Cuts every connection past its deadline, then waits for the next one.
void Connections::Expired() {
  armed_ = false;
  Clock::time_point now = Clock::now();
  for (Timed* list : {&heads_, &bodies_}) {
    while (list->first != nullptr && list->first->deadline <= now) {
      Connection& late = *list->first;
      Untime(late);
      // Closed without a reply: its pending read or wait ends with an
      // error, and its coroutine, seeing timed_out, sends nothing more.
      late.timed_out = true;
      error_code ignored;
      late.socket.close(ignored);
    }
  }
  Connection* head = heads_.first;
  Connection* body = bodies_.first;
  if (head != nullptr && (body == nullptr || head->deadline <= body->deadline)) {
    Arm(head->deadline);
  } else if (body != nullptr) {
    Arm(body->deadline);
  }
}

void Connections::Drain(std::function<void()> drained) {
  draining_ = true;
  drained_ = std::move(drained);
  bool awaiting = false;
  for (Connection* c = first_; c != nullptr; c = c->next) {
    if (c->busy) continue;
    error_code ec;
    if (c->socket.available(ec) > 0 && !ec) {
      // Its next request has come: it is served (its wait is about to
      // complete) and its reply closes the connection.
      Busy(*c);
    } else if (c->first) {
      // Opened to send a request that has not come yet (it may be on its
      // way): it has a moment to begin.
      Await(*c);
      awaiting = true;
    } else {
      // Idle between requests. Its wait ends with an error, which releases it.
      c->socket.close(ec);
    }
  }
  if (awaiting) CloseAwaitedAfterGrace();
  FinishDrain();
}

void Connections::FinishDrain() {
  if (draining_ && busy_ == 0 && !drained_called_) {
    drained_called_ = true;
    drained_();
  }
}

void Connections::CloseAwaitedAfterGrace() {
  if (!timer_) return;
  auto timer = std::make_shared<net::steady_timer>(timer_->get_executor(), kFirstRequestGrace);
  timer->async_wait([this, timer](error_code ec) {
    if (ec) return;
    for (Connection* c = first_; c != nullptr; c = c->next) {
      if (c->awaited) c->socket.close(ec);  // its wait ends, which releases it
    }
  });
}

void Connections::Busy(Connection& connection) {
  if (connection.busy) return;
  connection.busy = true;
  ++busy_;
}

void Connections::Idle(Connection& connection) {
  if (!connection.busy) return;
  connection.busy = false;
  --busy_;
  FinishDrain();
}

void Connections::Link(Connection& connection) {
  connection.next = first_;
  if (first_ != nullptr) first_->prev = &connection;
  first_ = &connection;
}

void Connections::Unlink(Connection& connection) {
  if (connection.prev != nullptr) connection.prev->next = connection.next;
  else first_ = connection.next;
  if (connection.next != nullptr) connection.next->prev = connection.prev;
}

}  // namespace platform::http
