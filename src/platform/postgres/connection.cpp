/*
 * Drives one libpq connection from coroutines without blocking their thread: libpq keeps the
 * socket and the protocol state, and Asio reports when that socket is ready. Connecting, running a
 * statement and awaiting notifications share one pattern: suspend in Wait, then let libpq go on. A
 * statement marks the connection broken before it is sent and clears the mark after its last
 * result, so one abandoned halfway leaves the connection unusable. The result that was kept passes
 * to Rows, which frees it.
 */
#include "platform/postgres/connection.h"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace platform::postgres {
namespace {

namespace asio = boost::asio;

// libpq's messages end in a newline and may run over several lines.
std::string OneLine(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing newlines are gone by now, so only inner ones become spaces: "a\nb\n" ends as "a b".
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "unknown failure" : text;
}

}  // namespace

Connection::Connection(pg_conn* conn, asio::any_io_executor executor)
    : conn_(conn), socket_(std::move(executor)) {}

Connection::~Connection() {
  // The socket is libpq's: it closes it.
  if (socket_.is_open()) socket_.release();
  // PQfinish closes the descriptor, so socket_ has to let go of it first, or its own destructor
  // would close the same number again.
  PQfinish(conn_);
}

// libpq may change sockets while connecting, as when it tries a host's next address, so the
// descriptor is compared before a wait. With none (-1), socket_ stays closed and Wait fails.
void Connection::Watch() {
  const int fd = PQsocket(conn_);
  if (socket_.is_open() && socket_.native_handle() == fd) return;
  if (socket_.is_open()) socket_.release();
  if (fd >= 0) socket_.assign(fd);
}

Error Connection::Failure(std::string_view what) const {
  return Error(std::string(what) + OneLine(PQerrorMessage(conn_)));
}

asio::awaitable<Error> Connection::Wait(bool write, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Watch();
  if (!socket_.is_open()) co_return Error("no connection");
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  const auto type = write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  // The first wait to end cancels the other; index 0 is the socket, 1 the timer. as_tuple makes
  // errors plain values: an exception from the socket would leave the timer running until the
  // deadline.
  auto done = co_await (socket_.async_wait(type, asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1) co_return Error("timed out");
  if (auto [ec] = std::get<0>(done); ec) co_return Error(ec.message());
  co_return Error();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(const std::string& url,
                                                                      Clock::time_point deadline) {
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {url.c_str(), "mailnotify", nullptr};
  pg_conn* raw = PQconnectStartParams(keys, values, 1);
  if (raw == nullptr) co_return Error("out of memory");
  std::unique_ptr<Connection> c(new Connection(raw, co_await asio::this_coro::executor));
  if (PQstatus(raw) == CONNECTION_BAD) co_return c->Failure("");
  // libpq wants the first wait to be for writing, as if a poll had just asked for it; after that
  // PQconnectPoll names the readiness it needs.
  for (PostgresPollingStatusType step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK;) {
    if (step == PGRES_POLLING_FAILED) co_return c->Failure("");
    Error waited = co_await c->Wait(step == PGRES_POLLING_WRITING, deadline);
    if (waited.failed()) co_return Error("connect: " + waited.text());
    step = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) co_return c->Failure("");
  // The server's notices ("table … does not exist, skipping") are not ours
  // to print.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // Until this call deadline_ is the clock's epoch, and the SET would time out in its first wait.
  c->Expire(deadline);
  Result<Rows> set = co_await c->Exec("SET synchronous_commit TO on", {});
  if (!set.ok()) co_return set.error();
  co_return std::move(c);
}

bool Connection::Stale() {
  if (broken_) return true;
  return PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD || PQisBusy(conn_) != 0;
}

asio::awaitable<Result<Rows>> Connection::Exec(std::string_view sql, std::vector<Param> params) {
  if (broken_) co_return Error("connection broken");
  // The early returns below leave this set, since a late answer to this statement could be taken
  // for the next one's.
  broken_ = true;  // until every result has been read
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  // Int(42) becomes "42", length 2, format 0. Null() becomes a null pointer, which libpq sends as
  // SQL null; an empty text is a valid pointer and stays an empty string.
  for (const Param& p : params) {
    values.push_back(p.kind == Param::Kind::kNull ? nullptr : p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.kind == Param::Kind::kBytes ? 1 : 0);
  }
  const std::string text(sql);
  // Without parameters, the simple protocol: it takes several statements
  // at once, as a schema's upgrade has.
  const int sent = params.empty() ? PQsendQuery(conn_, text.c_str())
                                  : PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                                      values.data(), lengths.data(), formats.data(), 0);
  if (sent == 0) {
    co_return Failure("");
  }
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) co_return Failure("");
    if (flushed == 0) break;
    Error waited = co_await Wait(true, deadline_);
    if (waited.failed()) co_return waited;
  }
  pg_result* kept = nullptr;
  for (;;) {
    // PQgetResult would block while PQisBusy is true, so input is taken in first. Nothing owns
    // kept yet, hence the PQclear on each failure exit.
    while (PQisBusy(conn_) != 0) {
      Error waited = co_await Wait(false, deadline_);
      if (waited.failed()) {
        PQclear(kept);
        co_return waited;
      }
      if (PQconsumeInput(conn_) == 0) {
        PQclear(kept);
        co_return Failure("");
      }
    }
    pg_result* r = PQgetResult(conn_);
    if (r == nullptr) break;
    // The first failure wins; else the last result.
    if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(r);
    } else {
      // Of two statements where the second fails, the first result is cleared here and the error
      // kept. On the first round kept is null, which PQclear accepts.
      PQclear(kept);
      kept = r;
    }
  }
  // All results are read, so an SQL error alone leaves the connection fit for a ROLLBACK. A lost
  // connection can also end the results, hence the status check.
  if (PQstatus(conn_) != CONNECTION_BAD) broken_ = false;
  if (kept == nullptr) co_return Error("no result");
  const ExecStatusType status = PQresultStatus(kept);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Error failure(OneLine(PQresultErrorMessage(kept)));
    PQclear(kept);
    co_return failure;
  }
  co_return Rows(kept);
}

// Input may hold no whole notification; count is then still 0 and the wait starts again. Three
// that arrive together return 3.
asio::awaitable<Result<int>> Connection::AwaitNotifications() {
  int count = 0;
  while (count == 0) {
    Error waited = co_await Wait(false, Clock::time_point::max());
    if (waited.failed()) co_return waited;
    if (PQconsumeInput(conn_) == 0) co_return Failure("");
    while (PGnotify* n = PQnotifies(conn_)) {
      PQfreemem(n);
      ++count;
    }
  }
  co_return count;
}

Rows::Rows(pg_result* result) : result_(result, PQclear) {}
int Rows::size() const { return PQntuples(result_.get()); }
// PQcmdTuples gives "3" for an INSERT of three rows and an empty string for a statement without a
// count, such as CREATE TABLE.
std::int64_t Rows::changed() const {
  const char* n = PQcmdTuples(result_.get());
  return n && *n ? std::stoll(n) : 0;
}
bool Rows::Null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
std::string Rows::Text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}
std::int64_t Rows::Int(int row, int column) const {
  return Null(row, column) ? 0 : std::stoll(PQgetvalue(result_.get(), row, column));
}
// The server sends bytea as text, so "\x4142" decodes to "AB". A failed decoding gives an empty
// string.
std::string Rows::Bytes(int row, int column) const {
  std::size_t size = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &size);
  if (raw == nullptr) return {};
  std::string out(reinterpret_cast<char*>(raw), size);
  PQfreemem(raw);
  return out;
}

}  // namespace platform::postgres
