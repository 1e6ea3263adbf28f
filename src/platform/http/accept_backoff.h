// How the accept loop waits after a temporary accept failure.
#ifndef MAILNOTIFY_PLATFORM_HTTP_ACCEPT_BACKOFF_H_
#define MAILNOTIFY_PLATFORM_HTTP_ACCEPT_BACKOFF_H_

#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace platform::http {

// 5 ms after the first failure in a row, then twice the previous delay, at
// most 1 s. `previous` is zero after a successful accept.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// A delay as a number and its unit: "5ms", "640ms", "1s".
std::string FormatDelay(std::chrono::milliseconds delay);

// Failures that say nothing about the listening socket itself (file table
// full, no memory, interrupted, a network error pending on the connection
// taken off the queue): accepting is retried after a delay.
bool IsTemporaryAcceptError(const boost::system::error_code& error);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_ACCEPT_BACKOFF_H_
