// Inside the Redis module: one connection to a server, on the executor of
// the coroutine that opened it, used by one call at a time.
#ifndef MAILNOTIFY_PLATFORM_REDIS_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_REDIS_CONNECTION_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis/reply.h"
#include "platform/redis/url.h"

struct redisReader;

namespace platform::redis {

class Connection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Connects, then logs in and selects the database, all within `limit`.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(
      const Url& url, const std::string& password, Duration limit);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the command and reads its reply within `limit`. After a failure
  // the connection is broken() and must be dropped.
  boost::asio::awaitable<Result<Reply>> Call(const std::vector<std::string>& args, Duration limit);
  bool broken() const { return broken_; }
  // Between calls: whether the server has closed the connection (or sent
  // what no call asked for), found without waiting. A server that
  // restarted leaves its old connections closed; taking one of those would
  // fail a call that a new connection serves.
  bool Stale() const;

  struct Transport;

 private:
  explicit Connection(std::unique_ptr<Transport> transport);

  std::unique_ptr<Transport> transport_;
  redisReader* reader_;
  bool broken_ = false;
};

}  // namespace platform::redis

#endif  // MAILNOTIFY_PLATFORM_REDIS_CONNECTION_H_
