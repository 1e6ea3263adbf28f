// Serving one accepted connection: its requests are read, handled and
// answered one after another until the connection closes.
//
// Between requests the connection holds no read buffer and no parser; it
// waits for the socket to become readable, so an idle kept-alive connection
// costs little more than its socket and a small coroutine frame.
#ifndef MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server.h"

namespace platform::http {

// Runs on the socket's executor (a strand of its own). `router` must
// outlive it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
