// Serving the accepted connections of one thread: their requests are read,
// handled and answered one after another until each connection closes.
//
// A coroutine serves the requests that come one after another; between
// requests a connection holds no read buffer, no parser and no coroutine:
// it waits for the socket to become readable, so an idle kept-alive
// connection costs little more than its socket.
//
// The slow-client guard costs no timer per connection: a connection whose
// head or body is being timed sits in one of two lists of its thread, in
// deadline order, and one timer per thread is armed for the earliest
// deadline. Starting or ending a timed wait moves a connection in or out of
// a list (a few pointers and a clock read); the timer is set about once per
// limit's length, when it fires and cuts the connections past their time.
//
// Connections knows its connections, so that a drain can close the idle
// ones and tell when the last request in progress has been answered.
#ifndef MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/http/server.h"

namespace platform::http {

struct Connection;

// The connections of one thread (one io_context, run by one thread). Every
// member function is called on that thread only, except in_progress, which
// may also be read once the thread has stopped.
class Connections {
 public:
  // `router` and the observer in `options` must outlive every connection.
  Connections(const Router& router, const ServerOptions& options);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts serving `socket` (of this thread's io_context), accepted at
  // `accepted`, and returns at once.
  void Serve(boost::asio::ip::tcp::socket socket,
             std::chrono::steady_clock::time_point accepted);

  // Begins the drain: connections idle between requests close (unless
  // their next request has already arrived, which is served); one that has
  // not sent its first request yet has a second to begin it; every later
  // reply closes its connection; and `drained` is called once, on this
  // thread, when no request is in progress any more (at once if none is).
  // A connection handed over during the drain is served like one awaiting
  // its first request.
  void Drain(std::function<void()> drained);
  bool draining() const { return draining_; }

  // Connections whose requests are being read, handled or answered.
  std::size_t in_progress() const { return busy_; }

  // Destroys the guard's timer; called before the io_context is destroyed.
  void ReleaseTimer();

  // For Connection: a connection starts or stops serving requests.
  void Busy(Connection& connection);
  void Idle(Connection& connection);
  void Await(Connection& connection);
  void Link(Connection& connection);
  void Unlink(Connection& connection);
  // For Connection: the guard. A head's time runs from `from`; a body's
  // from now. Untime takes the connection out of the guard's lists.
  void TimeHead(Connection& connection, std::chrono::steady_clock::time_point from);
  void TimeBody(Connection& connection);
  void Untime(Connection& connection);

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }

  // One of the guard's lists, through the connections in it.
  struct Timed {
    Connection* first = nullptr;
    Connection* last = nullptr;
  };

 private:
  void CloseAwaitedAfterGrace();
  // Once a drain has begun and no connection is busy: tells the server, once.
  void FinishDrain();
  void Time(Connection& connection, Timed& list, std::chrono::steady_clock::time_point deadline);
  void Arm(std::chrono::steady_clock::time_point at);
  void Expired();

  const Router& router_;
  const ServerOptions options_;
  Connection* first_ = nullptr;  // every open connection, in a list through them
  std::size_t busy_ = 0;
  bool draining_ = false;
  bool drained_called_ = false;
  std::function<void()> drained_;
  Timed heads_;   // connections awaiting a request head
  Timed bodies_;  // connections awaiting body bytes
  std::optional<boost::asio::steady_timer> timer_;  // made with the first connection
  bool armed_ = false;
  std::chrono::steady_clock::time_point armed_at_;
};

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
