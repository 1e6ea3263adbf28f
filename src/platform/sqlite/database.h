// Database: one SQLite file, written by a thread of its own with group
// commit, awaitable from any io_context without blocking it.
//
// Open makes (or opens) the file in WAL mode with synchronous=FULL, so a
// commit has reached the disk when it returns. Every Run call hands a piece
// of work to the database's thread; the thread takes all the work waiting
// at that moment and runs it in one transaction, each piece inside a
// savepoint of its own (a failing piece is rolled back alone and gets its
// error; the others still commit), then commits once: many callers' writes
// share one fsync. Run completes on the caller's executor once that commit
// is over, with the piece's error, or the commit's when the commit failed
// (then nothing of it is stored).
//
// Work runs on the database's thread with the Connection, which is not for
// use anywhere else; what it reads it leaves in the caller's variables,
// which stay alive because the caller awaits. Run may be called from any
// thread, concurrently. Close (or the destructor) finishes the work already
// handed over, then ends the thread; Run after Close fails at once.
#ifndef MAILNOTIFY_PLATFORM_SQLITE_DATABASE_H_
#define MAILNOTIFY_PLATFORM_SQLITE_DATABASE_H_

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// A prepared statement, kept by its Connection and reset for each use.
// Parameters count from 1, columns from 0.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);
  Statement& BindNull(int index);
  // The next row (true), the end (false), or the failure.
  Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  Error Run();
  std::int64_t Int(int column) const;
  std::string Text(int column) const;  // also a blob's bytes
  bool Null(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters or rows.
  Error Exec(const char* sql);
  // The statement of `sql`, prepared once and reset and cleared for this
  // use; the text must stay valid (a literal).
  Result<Statement> Prepare(const char* sql);
  // Rows changed by the last statement.
  std::int64_t Changes() const;
  Error LastError(std::string_view what) const;

  sqlite3* handle() const { return db_; }

 private:
  struct Cache;
  sqlite3* db_;
  std::unique_ptr<Cache> cache_;
};

using Work = std::function<Error(Connection&)>;

class Database {
 public:
  // Called on the database's thread after each group's commit with the
  // time from its first piece being handed over to the commit's end.
  using RoundTrip = std::function<void(std::chrono::steady_clock::duration)>;

  // Opens `path`, creating it (mode 0600) when absent; WAL, full sync.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, RoundTrip round_trip = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  template <typename CompletionToken = const boost::asio::use_awaitable_t<>&>
  auto Run(Work work, CompletionToken&& token = boost::asio::use_awaitable) {
    return boost::asio::async_initiate<CompletionToken, void(Error)>(
        [this](auto handler, Work w) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          // The caller's executor keeps work until this thread is done
          // posting to it: its io_context may not end (and go) under the post.
          auto work = std::make_shared<boost::asio::executor_work_guard<
              boost::asio::associated_executor_t<decltype(handler)>>>(
              boost::asio::get_associated_executor(*shared));
          Submit(std::move(w), [shared, work](Error error) {
            boost::asio::post(work->get_executor(), [shared, error = std::move(error)]() mutable {
              (*shared)(std::move(error));
            });
            work->reset();
          });
        },
        token, std::move(work));
  }

  void Close();

 private:
  struct State;
  explicit Database(std::unique_ptr<State> state);
  void Submit(Work work, std::function<void(Error)> done);
  std::unique_ptr<State> state_;
};

}  // namespace platform::sqlite

#endif  // MAILNOTIFY_PLATFORM_SQLITE_DATABASE_H_
