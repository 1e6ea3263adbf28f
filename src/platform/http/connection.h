// Serving one accepted connection: its requests are read, handled and
// answered one after another until the connection closes.
//
// A coroutine serves the requests that come one after another; between
// requests the connection holds no read buffer, no parser and no coroutine:
// it waits for the socket to become readable, so an idle kept-alive
// connection costs little more than its socket.
#ifndef MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server.h"

namespace platform::http {

// Starts serving `socket` on its executor (one io_context, run by one
// thread) and returns at once. `router`, and `observer` when not null (told
// of every request), must outlive the connection.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                     ServerObserver* observer);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_CONNECTION_H_
