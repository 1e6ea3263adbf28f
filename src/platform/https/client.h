// Post: one HTTP POST to an HTTPS peer (a token endpoint, a webhook
// receiver), with Boost.Beast's HTTP client on the caller's io_context.
//
// Each call has a connection of its own that ends with the reply: the
// callers post rarely or to peers that may be far apart in time, so a kept
// connection would save little. Over https the certificate is checked as
// for SMTP (the system's trusted CAs, SSL_CERT_FILE and SSL_CERT_DIR
// honoured, the URL's host checked against it); the whole exchange, from
// the name lookup to the last byte of the reply, has `limit`. A reply body
// over 64 KiB is not read. Any status is a reply; failures are those before
// a whole reply came, for example "dial tcp login.example:443: connection
// refused" or "request to login.example: timed out". No text quotes the
// request's headers or body, which may hold secrets.
#ifndef MAILNOTIFY_PLATFORM_HTTPS_CLIENT_H_
#define MAILNOTIFY_PLATFORM_HTTPS_CLIENT_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/https/url.h"

namespace platform::https {

struct Request {
  std::string content_type;
  std::string accept;  // "": no Accept header
  std::vector<std::pair<std::string, std::string>> headers;  // further fields, in order
  std::string body;
};

struct Reply {
  int status = 0;
  std::string body;
};

boost::asio::awaitable<Result<Reply>> Post(const Url& url, const Request& request,
                                           std::chrono::steady_clock::duration limit);

}  // namespace platform::https

#endif  // MAILNOTIFY_PLATFORM_HTTPS_CLIENT_H_
