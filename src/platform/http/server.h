// An HTTP/1.0 and HTTP/1.1 server on Asio coroutines.
//
// Each accepted connection is given to one of a small pool of threads (one
// per core by default), each running an io_context of its own, and stays on
// it; its requests are read, handled and answered one after another by a
// coroutine, and between requests it waits for readability holding no
// coroutine, buffer or parser.
//
// Slow clients are bounded when ServerOptions asks for it: a request head
// must be complete within `head_time` of the connection's accept (its first
// request) or of the head's first byte (later ones), and a body may go
// `body_time` without a byte; past that the connection is closed without a
// reply. A connection idle between requests has no time limit.
//
// Drain() stops a server gently: the listening socket closes, idle
// connections close, and the requests in progress run to their reply,
// which then closes its connection, until none is left or the time given
// is up; then Serve returns. Connections the kernel completed before the
// close are served, not reset.
//
// The server answers malformed requests itself (400, 431, 501, 417), cleans
// request paths (301), answers unknown paths with 404, and frames the
// handler's reply: Content-Length when the body fits in 2,048
// bytes, otherwise chunked (HTTP/1.1) or close-delimited (HTTP/1.0); Date;
// a content type sniffed from the body when the handler set none; RFC 7230
// persistence. A handler that throws gets its connection closed and a
// "http: panic serving" log line; other connections carry on.
#ifndef MAILNOTIFY_PLATFORM_HTTP_SERVER_H_
#define MAILNOTIFY_PLATFORM_HTTP_SERVER_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

// The request body as the handler read it.
struct Body {
  std::string data;         // the bytes received, at most the limit asked for
  bool over_limit = false;  // the body is longer than the limit; `data` is empty
  bool broken = false;      // the connection failed before the body ended
  // No byte came for the body time limit: `data` is empty, the connection
  // is closed and no reply will reach the client, so the request is to be
  // dropped, not acted on (it is also broken).
  bool abandoned = false;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string method;
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query, without "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string remote;  // peer address and port, "1.2.3.4:5678" or "[::1]:5678"

  // Reads the whole body, sending "100 Continue" first when the client asked
  // for it. A body longer than `limit` bytes is not kept (over_limit); a
  // broken connection yields what arrived (broken).
  virtual boost::asio::awaitable<Body> ReadBody(std::size_t limit) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets a header field; has effect only before the first Write.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Sets the reply's status code (200 unless set), one of 200 to 599; has
  // effect only before the first Write.
  virtual void SetStatus(int status) = 0;
  // Appends body bytes.
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// A table from an exact, cleaned path to its handler, and from path
// prefixes (ending in "/") to the handler of every path below them. An
// exact path wins, then the longest prefix.
class Router {
 public:
  void Handle(std::string path, Handler handler);
  void HandleBelow(std::string prefix, Handler handler);
  const Handler* Find(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  std::map<std::string, Handler, std::less<>> prefixes_;
};

// The process-wide router. Filled before serving starts, read-only after.
Router& DefaultRouter();

// Told of every request a server answers (the metrics). Called on the
// connection's thread, concurrently from several threads; must be cheap.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // A request head has been read and the request is about to be handled.
  virtual void RequestStarted() = 0;
  // Its reply has been written (or the connection failed before it could
  // be), with the reply's status (0 when no reply went out).
  virtual void RequestDone(int status) = 0;
};

struct ServerOptions {
  // Threads, each running an io_context of its own; 0 for one per core.
  std::size_t threads = 0;
  // Not owned; null for none. Must outlive the server.
  ServerObserver* observer = nullptr;
  // The slow-client guard (see above); zero for no limit.
  std::chrono::milliseconds head_time{0};
  std::chrono::milliseconds body_time{0};
};

// A server that can be opened, asked for its port, and stopped: what
// ListenAndServe is made of, and what tests drive.
class Server {
 public:
  explicit Server(const Router& router, const ServerOptions& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (see ListenAndServe for `address`; a literal
  // IP address may stand before the colon, "127.0.0.1:0", to listen there only).
  Error Listen(std::string_view address);
  // The port the socket listens on (or listened on, after a drain), once
  // Listen has succeeded; 0 before. Any thread may ask.
  unsigned short port() const;
  // Accepts and serves until accepting fails for good, Stop is called or a
  // drain is over; returns that failure, or "http: Server closed".
  Error Serve();
  // Makes Serve return soon, closing every connection. Any thread may call it.
  void Stop();

  // Begins a drain and returns at once. As soon as the server's first
  // thread gets to it, the connections waiting in the listening socket's
  // backlog are taken, new connection requests dropped meanwhile, and the
  // socket is closed (new connections are then refused); connections idle
  // between requests close; one that has not begun its first request has
  // a second to begin it; and each request in progress runs to its reply,
  // sent with "Connection: close". Serve returns when no request is left
  // or after `limit`, whichever comes first. Any thread may call it, before
  // or while Serve runs; calls after the first have no effect.
  void Drain(std::chrono::milliseconds limit);
  // Whether Drain has been called. Any thread.
  bool draining() const;
  // The requests still in progress. Read it once Serve has returned (after
  // a drain whose time ran out, those are the requests cut short).
  std::size_t requests_in_progress() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Opens a listening socket on `address` (":" then a port number, a service
// name, or nothing for any free port; every local address, IPv6 and IPv4)
// and serves `router` until accepting fails for good. Returns that failure,
// or the reason the socket could not be opened ("listen tcp :25: bind:
// address already in use"). It never returns without an error.
Error ListenAndServe(std::string_view address, const Router& router,
                     const ServerOptions& options = {});

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_SERVER_H_
