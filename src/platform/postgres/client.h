// The seam to a PostgreSQL server: a Client runs statements, alone or in a
// transaction, and tests put a real throw-away server (or a fake) behind it.
//
// The server is named by a libpq connection URI, postgres:// or
// postgresql:// (a unix-socket host as `?host=/run/postgresql` or a
// percent-encoded path; TLS as `sslmode` asks, `verify-full` checking the
// certificate against `sslrootcert` and the server's name). A password
// comes from the URL or, when it has none, from PGPASSWORD (libpq reads
// both). Display() names the server without the password, and every
// failure text starts with it: "postgres mailnotify@/run/postgresql/q: …".
//
// NewClient's client keeps, for each io_context that calls it, a pool of
// connections made on that context, at most Options::connections at once;
// a call that finds them all busy waits for one within its time limit.
// libpq runs in non-blocking mode and Asio watches its socket: no thread
// waits on the server. Each connection sets synchronous_commit on, so a
// committed statement has reached the server's disk. A connection that
// failed, timed out or was closed by the server is dropped, never reused.
// Only the host name's lookup, which libpq makes itself, may block.
#ifndef MAILNOTIFY_PLATFORM_POSTGRES_CLIENT_H_
#define MAILNOTIFY_PLATFORM_POSTGRES_CLIENT_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct pg_result;

namespace platform::postgres {

// A statement's parameter ($1, $2, …): text, bytes (sent as binary, for
// bytea) or SQL null.
struct Param {
  enum class Kind { kText, kBytes, kNull };
  Kind kind = Kind::kText;
  std::string value;

  static Param Text(std::string v) { return {Kind::kText, std::move(v)}; }
  static Param Bytes(std::string v) { return {Kind::kBytes, std::move(v)}; }
  static Param Int(std::int64_t v) { return {Kind::kText, std::to_string(v)}; }
  static Param Null() { return {Kind::kNull, {}}; }
};

// A statement's rows (text format) and how many rows it changed.
class Rows {
 public:
  explicit Rows(pg_result* result);

  int size() const;
  std::int64_t changed() const;
  bool Null(int row, int column) const;
  std::string Text(int row, int column) const;
  std::int64_t Int(int row, int column) const;   // 0 for null
  std::string Bytes(int row, int column) const;  // a bytea column, decoded

 private:
  std::shared_ptr<pg_result> result_;
};

// One connection, held for a transaction.
class Session {
 public:
  virtual ~Session() = default;
  virtual boost::asio::awaitable<Result<Rows>> Exec(std::string_view sql, std::vector<Param> params = {}) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // One statement, committed on its own. A failure is the server's error
  // ("ERROR: …"), a server that cannot be reached, or the time limit.
  virtual boost::asio::awaitable<Result<Rows>> Exec(std::string_view sql, std::vector<Param> params = {}) = 0;

  // Runs `work` between BEGIN and COMMIT on one connection; rolls back when
  // `work` fails. The commit's failure is the call's.
  using Work = std::function<boost::asio::awaitable<Error>(Session&)>;
  virtual boost::asio::awaitable<Error> Transaction(Work work) = 0;

  // Closes the idle connections. Called once no call runs any more, while
  // the io_contexts that made them still exist.
  virtual void Close() {}
};

struct Options {
  std::string url;
  std::size_t connections = 4;  // per io_context
  std::chrono::milliseconds connect_time{5000};
  std::chrono::milliseconds call_time{5000};  // a call, from the wait for a connection
  // Told of each statement's round trip; from any thread.
  std::function<void(std::chrono::steady_clock::duration)> round_trip;
};

// The server the URL names, without its password; fails with one line
// that quotes nothing of the URL when libpq cannot read it.
Result<std::string> Display(const std::string& url);

// The pooled client described above; fails as Display does. It must
// outlive every call, and a call's io_context must be run by one thread.
Result<std::shared_ptr<Client>> NewClient(Options options);

// Runs `work` in one transaction on a connection of its own, on a private
// io_context, and waits: for the start, before the service's io_contexts run.
Error RunNow(const Options& options, Client::Work work);

// Listens on `channel` (LISTEN) from a thread and connection of its own,
// and calls `notified` for each notification, and after each
// (re)connection, since notifications sent while it was away are lost.
// A lost connection is made again after a second. Stops on destruction.
class Listener {
 public:
  Listener(Options options, std::string channel, std::function<void()> notified);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::postgres

#endif  // MAILNOTIFY_PLATFORM_POSTGRES_CLIENT_H_
