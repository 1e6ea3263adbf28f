/*
 * Runs SQLite work on one dedicated thread and commits it in groups. Submit queues a job under the
 * mutex and wakes Loop, which moves waiting jobs into a group and hands it to RunGroup; the jobs'
 * callbacks run only after the group's transaction is over. The mutex guards the queue and the
 * closing flag, while the connection belongs to the thread once Open has set it up. Statements are
 * borrowed from the connection's cache, so they must not be used after it is gone.
 */
#include "platform/sqlite/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::sqlite {

Statement& Statement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's view may end before Step
  // runs.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(std::string("sqlite: ") + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Error Statement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
  }
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  // The pointer is null for NULL and for a zero-length blob alike, so both come back as an empty
  // string; Null tells them apart.
  const void* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), size);
}

bool Statement::Null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

struct Connection::Cache {
  // Keyed by the pointer, not the characters: equal texts at two addresses get a statement each.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() {
  // Finalized first, because sqlite3_close refuses with SQLITE_BUSY while a statement of the
  // connection still exists.
  for (auto& [sql, stmt] : cache_->statements) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Error Connection::LastError(std::string_view what) const {
  return Error(std::string("sqlite: ") + std::string(what) + ": " + sqlite3_errmsg(db_));
}

Error Connection::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return LastError(sql);
  return Error();
}

Result<Statement> Connection::Prepare(const char* sql) {
  // A reference into the map: a new key starts as null and the prepare below fills the slot in
  // place. A failed prepare erases it again.
  sqlite3_stmt*& stmt = cache_->statements[sql];
  if (stmt == nullptr) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      cache_->statements.erase(sql);
      return LastError("prepare");
    }
  } else {
    // A reset alone keeps the old bindings, hence both calls. A Statement obtained earlier for the
    // same text shares this handle and is rewound too.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  return Statement(stmt);
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

namespace {

struct Job {
  Work work;
  std::function<void(Error)> done;
  std::chrono::steady_clock::time_point handed;
};

// A group holds at most this many pieces, so that one commit's latency
// stays bounded under a flood while the next group already gathers.
constexpr std::size_t kGroup = 1024;

}  // namespace

struct Database::State {
  std::unique_ptr<Connection> conn;
  RoundTrip round_trip;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool closing = false;
  std::thread thread;

  // Statements left part-way through hold the read snapshot open; each piece
  // ends with all of them reset so that the commit is not held back.
  void ResetStatements() {
    sqlite3_stmt* stmt = nullptr;
    while ((stmt = sqlite3_next_stmt(conn->handle(), stmt)) != nullptr) sqlite3_reset(stmt);
  }

  // For three pieces of which the second fails, errors becomes {ok, e, ok}: the commit stores the
  // first and third, and only the second caller sees e. If BEGIN or COMMIT fails, every caller
  // gets that failure instead.
  void RunGroup(std::vector<Job>& group) {
    std::vector<Error> errors(group.size());
    // IMMEDIATE takes the write lock up front, so waiting for another writer happens before any
    // piece has run.
    Error failed = conn->Exec("BEGIN IMMEDIATE");
    if (failed.ok()) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (Error e = conn->Exec("SAVEPOINT piece"); e.failed()) {
          errors[i] = e;
          continue;
        }
        errors[i] = group[i].work(*conn);
        ResetStatements();
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE
        // removes it in both cases, so the next piece can reuse the name.
        if (errors[i].failed()) conn->Exec("ROLLBACK TO piece");
        conn->Exec("RELEASE piece");
      }
      failed = conn->Exec("COMMIT");
      // A failed COMMIT can leave the transaction open, and the next group's BEGIN would then
      // fail.
      if (failed.failed()) conn->Exec("ROLLBACK");
    }
    // Jobs leave the queue in order, so the front one has waited longest.
    if (round_trip) round_trip(std::chrono::steady_clock::now() - group.front().handed);
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i].done(failed.failed() ? failed : std::move(errors[i]));
    }
  }

  void Loop() {
    std::vector<Job> group;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;  // closing, and nothing left
        // With 1500 jobs waiting, this group takes 1024 and the next round the other 476. The lock
        // is dropped before RunGroup, so Submit does not wait for the disk.
        while (!jobs.empty() && group.size() < kGroup) {
          group.push_back(std::move(jobs.front()));
          jobs.pop_front();
        }
      }
      RunGroup(group);
      group.clear();
    }
  }
};

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, RoundTrip round_trip) {
  // The file holds what callers gave in confidence: only its owner reads it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("sqlite: open " + path + ": " + std::strerror(errno));
  ::close(fd);
  sqlite3* db = nullptr;
  // The file exists by now, so no CREATE flag is needed. NOMUTEX drops SQLite's own locking, which
  // requires that no two threads use the connection at once.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Error error("sqlite: open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    // A failed open usually still yields a handle that must be closed; closing null does nothing.
    sqlite3_close(db);
    return error;
  }
  auto conn = std::make_unique<Connection>(db);
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON"}) {
    if (Error e = conn->Exec(pragma); e.failed()) return e;
  }
  auto state = std::make_unique<State>();
  state->conn = std::move(conn);
  state->round_trip = std::move(round_trip);
  std::unique_ptr<Database> database(new Database(std::move(state)));
  return database;
}

Database::Database(std::unique_ptr<State> state) : state_(std::move(state)) {
  // The thread holds a bare pointer to the state, so Close must join it before the state is
  // destroyed.
  state_->thread = std::thread([s = state_.get()] { s->Loop(); });
}

Database::~Database() { Close(); }

void Database::Close() {
  {
    std::lock_guard lock(state_->mutex);
    // A repeated Close, such as the destructor's after an explicit one, finds the thread already
    // joined and returns.
    if (state_->closing && !state_->thread.joinable()) return;
    state_->closing = true;
  }
  state_->wake.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
}

void Database::Submit(Work work, std::function<void(Error)> done) {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock that guards the push: a job is either queued before closing is set,
    // and still run, or refused below on the caller's own thread.
    if (!state_->closing) {
      state_->jobs.push_back(Job{std::move(work), std::move(done), std::chrono::steady_clock::now()});
      state_->wake.notify_one();
      return;
    }
  }
  done(Error("sqlite: the database is closed"));
}

}  // namespace platform::sqlite
