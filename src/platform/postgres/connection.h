// Inside the PostgreSQL module: one libpq connection in non-blocking mode,
// on the executor of the coroutine that opened it, used by one call at a
// time.
#ifndef MAILNOTIFY_PLATFORM_POSTGRES_CONNECTION_H_
#define MAILNOTIFY_PLATFORM_POSTGRES_CONNECTION_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/postgres/client.h"

struct pg_conn;

namespace platform::postgres {

class Connection final : public Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, checks TLS as the URL asks and turns synchronous commit on,
  // all by `deadline`. Failure texts do not name the server.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(const std::string& url,
                                                                          Clock::time_point deadline);
  ~Connection() override;

  // Every Exec until the next call must end by then.
  void Expire(Clock::time_point deadline) { deadline_ = deadline; }
  boost::asio::awaitable<Result<Rows>> Exec(std::string_view sql, std::vector<Param> params) override;

  // After a failure the connection must be dropped.
  bool broken() const { return broken_; }
  // Between calls: whether the server closed the connection, found
  // without waiting.
  bool Stale();

  // Waits, without limit, until the server sends something, and returns
  // the notifications it carried (LISTEN).
  boost::asio::awaitable<Result<int>> AwaitNotifications();

 private:
  Connection(pg_conn* conn, boost::asio::any_io_executor executor);
  // Waits for the socket to be readable (or writable) by the deadline.
  boost::asio::awaitable<Error> Wait(bool write, Clock::time_point deadline);
  Error Failure(std::string_view what) const;
  void Watch();

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  Clock::time_point deadline_;
  bool broken_ = false;
};

}  // namespace platform::postgres

#endif  // MAILNOTIFY_PLATFORM_POSTGRES_CONNECTION_H_
