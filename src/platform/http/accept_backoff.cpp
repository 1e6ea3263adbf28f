/*
 * Paces and reports retries after a failed accept, and sorts the errors worth retrying from the
 * rest. The functions keep no state, so the previous delay has to be passed in.
 */
#include "platform/http/accept_backoff.h"

#include <cerrno>

#include <algorithm>

namespace platform::http {

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds(5);
  // Successive waits run 5, 10, 20 and so on to 640, then 1280 is cut to 1000.
  return std::min(previous * 2, milliseconds(1000));
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps leading zeros: 1050 ms leaves 50, which becomes "1050", "050", then "05",
    // giving "1.05s".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);  // three digits
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "s";
}

bool IsTemporaryAcceptError(const boost::system::error_code& error) {
  // Errno numbers carry their meaning only in the system category; another category may reuse
  // them.
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EINTR: case EAGAIN: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ETIMEDOUT: case ECONNRESET:
    // accept(2): errors already pending on the new connection, to be retried.
    case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::http
