/*
 * Checks the SQLite wrapper against real database files, looking at journal settings, shared
 * commits, rollback and closing. A piece of work is a callable that takes a Connection and returns
 * an Error. The tests hand pieces over in batches through coroutines and read the errors back by
 * position, while row counts go through the callback form of Run. Pieces that insert or count need
 * table t, so a test creates it first.
 */
#include "platform/sqlite/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace {

using platform::Error;
using platform::sqlite::Connection;
using platform::sqlite::Database;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/sqlite_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs after the test body's Database is destroyed, and takes any side files SQLite left in the
  // directory too.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Database> Open(Database::RoundTrip round_trip = {}) {
    auto db = Database::Open(dir_ + "/t.db", std::move(round_trip));
    EXPECT_TRUE(db.ok()) << db.error().text();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Runs every piece at once from one io_context and waits for them all.
  std::vector<Error> RunAll(Database& db, std::vector<platform::sqlite::Work> pieces) {
    boost::asio::io_context io;
    // Sized up front so that errors[i] belongs to pieces[i], whatever order they finish in.
    std::vector<Error> errors(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      boost::asio::co_spawn(io, [&db, &errors, i, &pieces]() -> boost::asio::awaitable<void> {
        errors[i] = co_await db.Run(pieces[i]);
      }, boost::asio::detached);
    }
    // The coroutines hold references to errors and pieces, so they must finish before this
    // function returns.
    io.run();
    return errors;
  }

  static platform::sqlite::Work Insert(int n) {
    return [n](Connection& c) -> Error {
      auto s = c.Prepare("INSERT INTO t (n) VALUES (?1)");
      if (!s.ok()) return s.error();
      return s->Bind(1, std::int64_t{n}).Run();
    };
  }

  // Blocks on the promise until the callback reports, so n is read only after the piece is done.
  // It starts at -1, which no real count can equal.
  static std::int64_t Count(Database& db) {
    std::int64_t n = -1;
    std::promise<Error> done;
    db.Run([&n](Connection& c) -> Error {
      auto s = c.Prepare("SELECT count(*) FROM t");
      if (!s.ok()) return s.error();
      auto row = s->Step();
      if (!row.ok()) return row.error();
      n = s->Int(0);
      return Error();
    }, [&done](Error e) { done.set_value(e); });
    EXPECT_TRUE(done.get_future().get().ok());
    return n;
  }

  std::string dir_;
};

TEST_F(SqliteTest, WalFullSyncAndOwnerOnlyFile) {
  auto db = Open();
  std::string mode, sync;
  std::vector<Error> e = RunAll(*db, {[&](Connection& c) -> Error {
    auto s = c.Prepare("PRAGMA journal_mode");
    if (!s.ok()) return s.error();
    s->Step();
    mode = s->Text(0);
    s = c.Prepare("PRAGMA synchronous");
    if (!s.ok()) return s.error();
    s->Step();
    sync = s->Text(0);
    return Error();
  }});
  ASSERT_TRUE(e[0].ok()) << e[0].text();
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(sync, "2");  // FULL
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/t.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SqliteTest, WritesWaitingTogetherShareOneCommit) {
  std::atomic<int> commits = 0;
  auto db = Open([&commits](auto) { ++commits; });
  ASSERT_TRUE(RunAll(*db, {[](Connection& c) { return c.Exec("CREATE TABLE t (n INTEGER)"); }})[0].ok());
  // Drops whatever creating the table added, leaving only the inserts to be counted.
  commits = 0;
  std::vector<platform::sqlite::Work> pieces;
  // The first piece holds the thread while the others are handed over.
  pieces.push_back([](Connection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Insert(0)(c);
  });
  for (int i = 1; i < 200; ++i) pieces.push_back(Insert(i));
  for (const Error& e : RunAll(*db, std::move(pieces))) EXPECT_TRUE(e.ok()) << e.text();
  // One commit per piece would give 200. The limit of 3 allows the first piece its own commit and
  // the 199 queued behind it up to two more.
  EXPECT_LE(commits.load(), 3);
  EXPECT_EQ(Count(*db), 200);
}

TEST_F(SqliteTest, AFailingPieceIsRolledBackAlone) {
  auto db = Open();
  ASSERT_TRUE(RunAll(*db, {[](Connection& c) { return c.Exec("CREATE TABLE t (n INTEGER UNIQUE)"); }})[0].ok());
  std::vector<Error> e = RunAll(*db, {
      Insert(1),
      [](Connection& c) -> Error {
        if (Error first = Insert(2)(c); first.failed()) return first;
        return Insert(1)(c);  // breaks the unique rule: 2 goes too
      },
      Insert(3),
  });
  EXPECT_TRUE(e[0].ok());
  EXPECT_TRUE(e[1].failed());
  EXPECT_NE(e[1].text().find("UNIQUE"), std::string::npos) << e[1].text();
  EXPECT_TRUE(e[2].ok());
  // Rows 1 and 3 remain; a count of 3 would mean that 2 had survived its piece's failure.
  EXPECT_EQ(Count(*db), 2);
}

TEST_F(SqliteTest, CommittedWorkOutlivesTheDatabaseAndCloseRefusesMore) {
  {
    auto db = Open();
    RunAll(*db, {[](Connection& c) { return c.Exec("CREATE TABLE t (n INTEGER)"); }, Insert(7)});
    db->Close();
    EXPECT_EQ(RunAll(*db, {Insert(8)})[0].text(), "sqlite: the database is closed");
  }
  auto again = Open();
  // Only 7 is there: it was committed before Close, and 8 was refused.
  EXPECT_EQ(Count(*again), 1);
}

}  // namespace
