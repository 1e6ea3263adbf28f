// The seam to a Redis server: a Client runs commands and scripts, and tests
// put a fake in its place.
//
// NewClient's client keeps, for each io_context that calls it, a pool of
// connections made on that context (the caller's own thread: a call never
// hops threads), at most Options::connections of them at once; a call that
// finds them all busy waits for one within its time limit. Every call is
// bounded: dialling, logging in and the command's round trip each within
// Options' limits; a connection that failed or timed out is closed, never
// reused. After a failed dial, calls fail at once with that failure's text
// until the backoff (from 100 ms, doubling, at most 2 s) has run out, when
// the next call dials again: a server that is down costs its callers
// nothing but the failure, and requests that need no Redis never wait.
//
// The wire protocol is hiredis' (its command formatter and reply reader);
// the sockets are Asio's: TCP, TLS through platform/tls (the system's
// trusted authorities, SSL_CERT_FILE, the server's name checked), or a
// local socket. On connecting, AUTH (with the URL's user and password, or
// Options::password) and SELECT (for a database other than 0) go first.
//
// Failure texts name the server without credentials: "redis
// 127.0.0.1:6379: dial tcp 127.0.0.1:6379: connection refused".
#ifndef MAILNOTIFY_PLATFORM_REDIS_CLIENT_H_
#define MAILNOTIFY_PLATFORM_REDIS_CLIENT_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/reply.h"
#include "platform/redis/url.h"

namespace platform::redis {

// A Lua script, run by its SHA-1 (EVALSHA) and loaded into the server the
// first time the server does not know it.
class Script {
 public:
  explicit Script(std::string text);
  const std::string& text() const { return text_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string text_;
  std::string sha1_;  // lower-case hex
};

class Client {
 public:
  virtual ~Client() = default;

  // Runs one command. A failure is a server that cannot be reached, a call
  // over its time limit or a broken connection; an error reply of the
  // server ("WRONGTYPE …") is a Reply of type kError, not a failure.
  virtual boost::asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) = 0;

  // Runs `script` with `keys` and `args`: EVALSHA, and on NOSCRIPT the
  // script is loaded and run again.
  boost::asio::awaitable<Result<Reply>> Eval(const Script& script, std::vector<std::string> keys,
                                             std::vector<std::string> args);

  // Closes the idle connections. Called once no call runs any more, while
  // the io_contexts that made them still exist (their sockets belong to them).
  virtual void Close() {}
};

// Told of every round trip and of the server's state as the calls find it.
// Called from any thread, concurrently; must be cheap.
class Observer {
 public:
  virtual ~Observer() = default;
  // A command's round trip (its wait for a connection and the dial
  // excluded) and whether it failed or got an error reply.
  virtual void RedisCall(std::chrono::steady_clock::duration time, bool failed) = 0;
  // A call failed before its round trip: the dial failed, the backoff
  // after one had not run out, no connection came in time.
  virtual void RedisFailed() = 0;
  // The server was reached (true) or not (false) by the latest call.
  virtual void RedisState(bool up) = 0;
};

struct Options {
  Url url;
  // Used when the URL carries none (the caller reads REDIS_PASSWORD).
  std::string password;
  std::size_t connections = 8;  // per io_context
  std::chrono::milliseconds connect_time{2000};  // dial, TLS handshake, AUTH, SELECT
  std::chrono::milliseconds call_time{2000};     // a command, from the wait for a connection
  Observer* observer = nullptr;  // not owned; null for none
};

// The pooled client described above. It must outlive every call, and a
// call's io_context must be run by one thread.
std::shared_ptr<Client> NewClient(Options options);

}  // namespace platform::redis

#endif  // MAILNOTIFY_PLATFORM_REDIS_CLIENT_H_
