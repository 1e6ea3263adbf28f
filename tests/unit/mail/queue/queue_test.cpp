/*
 * Checks the SQLite mail queue and what works around it: the worker, the outbox of webhook events,
 * the retry schedules, time parsing and the sealing of secrets. Store tests keep one database file
 * in a temporary directory, pass the time in as an argument, and reopen the file to imitate a
 * restart. A mail is enqueued, claimed under a lease, marked once its end of data goes out, and
 * finished; what was left sending is settled by that mark. Worker tests run on the real clock with
 * a scripted sender, and several tests open the file through sqlite3 to inspect or roll back its
 * schema.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <set>

#include "api/v1/mail/queue/backoff.h"
#include "api/v1/mail/queue/secret_box.h"
#include "api/v1/mail/queue/sqlite_store.h"
#include "api/v1/mail/queue/times.h"
#include "api/v1/mail/queue/worker.h"

namespace {

using namespace mail::queue;
using mail::Delivery;

// Runs one awaitable to its end on a fresh io_context.
template <typename T>
T Await(boost::asio::awaitable<T> a) {
  // The coroutine captures a and out by reference, which holds because io.run() returns only after
  // the coroutine is done. The optional lets T be a type without a default constructor.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                        boost::asio::detached);
  io.run();
  return std::move(*out);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/queue_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // In a StoreTest the store is still open at this point, as store_ is destroyed after TearDown.
  // POSIX allows removing files that are in use.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

class StoreTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    Reopen();
  }
  // Closes the old store before opening the file again, so the new one starts from what is on the
  // disk. events names the statuses that write an event to the outbox; with the default, none
  // does.
  void Reopen(const std::set<std::string>& events = {}) {
    store_.reset();
    auto opened = SqliteStore::Open(dir_ + "/q.db", {}, events);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = std::move(*opened);
  }

  // Each text field is derived from the tag, so a mismatch in a test shows at once which mail it
  // came from. The worker tests replace input with the bare tag, by which the sender finds its
  // script.
  static NewMail Mail(std::string tag, std::int64_t due, bool scheduled = false) {
    NewMail m;
    m.callback = tag;
    m.to = tag + "@example.org";
    m.input = "{\"callbackParameter\":\"" + tag + "\"}";
    m.secret = "sealed-" + tag;
    m.due = due;
    m.scheduled = scheduled;
    return m;
  }

  // For requests that must be accepted; a failure is reported and gives an empty list. The ids
  // returned are the request's id with a number from 1, such as r1-1 and r1-2.
  std::vector<std::string> Enqueue(std::string id, std::vector<NewMail> mails, std::int64_t now = kNow,
                                   std::uint64_t max = 1000) {
    Full full;
    auto ids = Await(store_->Enqueue(id, "caller-" + id, std::move(mails), max, now, full));
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : std::vector<std::string>();
  }

  std::vector<std::string> Statuses(const std::string& id) {
    auto found = Await(store_->Find(id));
    EXPECT_TRUE(found.ok() && *found);
    std::vector<std::string> out;
    if (found.ok() && *found) {
      for (const MailState& m : (*found)->mails) out.push_back(m.status);
    }
    return out;
  }

  // Takes the lease as a length and passes the store its end, now + lease. The default of
  // 1,000,000 ms is longer than any time step in the tests that use it, so there a lease does not
  // lapse by accident.
  std::vector<ClaimedMail> Claim(std::int64_t now, std::size_t limit = 10,
                                 std::int64_t lease = 1'000'000) {
    auto claimed = Await(store_->Claim(now, now + lease, limit));
    EXPECT_TRUE(claimed.ok()) << claimed.error().text();
    return claimed.ok() ? *claimed : std::vector<ClaimedMail>();
  }

  // In milliseconds since the epoch: 2027-01-15T08:00:00Z, the time that the expected event bodies
  // below are written with.
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  std::unique_ptr<SqliteStore> store_;
};

TEST_F(StoreTest, EnqueueAndFind) {
  std::vector<std::string> ids = Enqueue("r1", {Mail("a", kNow), Mail("b", kNow + 5000, true)});
  EXPECT_EQ(ids, (std::vector<std::string>{"r1-1", "r1-2"}));
  auto found = Await(store_->Find("r1"));
  ASSERT_TRUE(found.ok() && *found);
  const RequestState& r = **found;
  EXPECT_EQ(r.request_id, "caller-r1");
  ASSERT_EQ(r.mails.size(), 2u);
  EXPECT_EQ(r.mails[0].callback, "a");
  EXPECT_EQ(r.mails[0].to, "a@example.org");
  EXPECT_EQ(r.mails[0].status, kQueued);
  EXPECT_EQ(r.mails[1].status, kScheduled);
  EXPECT_EQ(r.mails[1].next_attempt, kNow + 5000);
  EXPECT_EQ(r.mails[1].updated, kNow);
  // An unknown request is not an error: the result is ok and holds an empty optional.
  auto unknown = Await(store_->Find("r2"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_F(StoreTest, ClaimTakesDueMailsOnceInOrderOfDue) {
  // Enqueued out of order on purpose. At kNow the mails due at kNow - 10 and kNow are claimed in
  // that order, although the one not yet due stands first in the request.
  Enqueue("r1", {Mail("late", kNow + 2000), Mail("first", kNow - 10), Mail("second", kNow)});
  std::vector<ClaimedMail> claimed = Claim(kNow);
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0].id, "r1-2");
  EXPECT_EQ(claimed[0].input, "{\"callbackParameter\":\"first\"}");
  EXPECT_EQ(claimed[0].secret, "sealed-first");
  EXPECT_EQ(claimed[1].id, "r1-3");
  // The same moment again gives nothing, because both mails are now sending under a lease.
  EXPECT_TRUE(Claim(kNow).empty());
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kQueued, kSending, kSending}));
  // A mail can be claimed at exactly its due time, not only after it.
  EXPECT_EQ(Claim(kNow + 2000).size(), 1u);
  Enqueue("r2", {Mail("x", kNow), Mail("y", kNow), Mail("z", kNow)});
  // Three mails are due and the limit is 2, so one stays behind.
  EXPECT_EQ(Claim(kNow, 2).size(), 2u);
}

TEST_F(StoreTest, DeferredMailWaitsForItsTimeAndCountsAttempts) {
  Enqueue("r1", {Mail("a", kNow)});
  ASSERT_EQ(Claim(kNow).size(), 1u);
  // Finish both sets the time of the next attempt and counts the attempt just made, so attempts
  // goes from 0 to 1 here.
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kDeferred, 451, "error: 451 later", kNow + 60000}, kNow)).ok());
  auto found = Await(store_->Find("r1"));
  const MailState& m = (*found)->mails[0];
  EXPECT_EQ((std::tuple(m.status, m.attempts, m.code, m.text, m.next_attempt)),
            (std::tuple(std::string(kDeferred), 1u, 451, std::string("error: 451 later"), kNow + 60000)));
  // One millisecond before the next attempt the mail is held back; at kNow + 60000 it is handed
  // out.
  EXPECT_TRUE(Claim(kNow + 59999).empty());
  std::vector<ClaimedMail> again = Claim(kNow + 60000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1u);
  EXPECT_EQ(again[0].due, kNow);  // the lifetime still counts from the first due time
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "2.0.0 Ok: queued as 7F3", 0}, kNow + 61000)).ok());
  found = Await(store_->Find("r1"));
  EXPECT_EQ((*found)->mails[0].status, kSent);
  EXPECT_EQ((*found)->mails[0].attempts, 2u);
  // A final status leaves no next attempt, which is recorded as 0.
  EXPECT_EQ((*found)->mails[0].next_attempt, 0);
}

TEST_F(StoreTest, RecoverAfterAKillSettlesSendingMailsByTheirMark) {
  // Four cases for Recover: claimed only, claimed and marked, claimed again after a deferral, and
  // not yet due. The last is not claimed at all and must come through unchanged.
  Enqueue("r1", {Mail("unmarked", kNow), Mail("marked", kNow), Mail("retried", kNow), Mail("waiting", kNow + 9000)});
  ASSERT_EQ(Claim(kNow).size(), 3u);
  ASSERT_TRUE(Await(store_->MarkEndSent("r1-2", kNow)).ok());
  // A mail tried before and now sending again comes back as deferred.
  ASSERT_TRUE(Await(store_->Finish("r1-3", {kDeferred, 421, "error: 421 busy", kNow}, kNow)).ok());
  ASSERT_EQ(Claim(kNow).size(), 1u);
  Reopen();  // what a killed process left on the disk
  // The leases would run until kNow + 1,000,000, yet the mails are settled at kNow + 1. Here a
  // running lease does not hold Recover back, unlike in the PostgreSQL store's test.
  auto recovered = Await(store_->Recover(kNow + 1));
  ASSERT_TRUE(recovered.ok());
  // Counts both mails that may be sent again: the one that returns to queued and the one that
  // returns to deferred.
  EXPECT_EQ(recovered->requeued, 2u);
  EXPECT_EQ(recovered->in_doubt, 1u);
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kQueued, kInDoubt, kDeferred, kQueued}));
  std::vector<ClaimedMail> again = Claim(kNow + 1);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(std::set<std::string>({again[0].id, again[1].id}), (std::set<std::string>{"r1-1", "r1-3"}));
}

TEST_F(StoreTest, ALapsedLeaseIsSettledByTheNextClaim) {
  Enqueue("r1", {Mail("a", kNow), Mail("b", kNow)});
  // These leases end at kNow + 1000. A claim at 999 finds both mails held; one at 1001 finds both
  // leases lapsed.
  ASSERT_EQ(Claim(kNow, 10, 1000).size(), 2u);
  ASSERT_TRUE(Await(store_->MarkEndSent("r1-2", kNow)).ok());
  EXPECT_TRUE(Claim(kNow + 999, 10, 1000).empty());
  // No Recover is called: this claim settles the lapsed leases itself. The unmarked mail is handed
  // out again in the same call, while the marked one turns in doubt and is not returned.
  std::vector<ClaimedMail> again = Claim(kNow + 1001, 10, 1000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, "r1-1");
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kSending, kInDoubt}));
}

TEST_F(StoreTest, ARenewedLeaseHoldsItsMail) {
  Enqueue("r1", {Mail("a", kNow), Mail("b", kNow)});
  ASSERT_EQ(Claim(kNow, 10, 1000).size(), 2u);
  // Only the first mail is renewed, to kNow + 5000. At kNow + 2000 the second one's lease has
  // lapsed, so it alone is claimed again.
  ASSERT_TRUE(Await(store_->Renew({"r1-1"}, kNow + 5000)).ok());
  std::vector<ClaimedMail> again = Claim(kNow + 2000, 10, 1000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, "r1-2");
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kSending, kSending}));
}

TEST_F(StoreTest, CancelTakesOnlyMailsNotStarted) {
  Enqueue("r1", {Mail("sending", kNow), Mail("scheduled", kNow + 9000, true), Mail("deferred", kNow),
                 Mail("sent", kNow)});
  // The scheduled mail is not due, so the other three are claimed. The two Finish calls then leave
  // one mail in each of the four states that Cancel has to tell apart.
  ASSERT_EQ(Claim(kNow).size(), 3u);
  ASSERT_TRUE(Await(store_->Finish("r1-3", {kDeferred, 450, "x", kNow + 5000}, kNow)).ok());
  ASSERT_TRUE(Await(store_->Finish("r1-4", {kSent, 250, "ok", 0}, kNow)).ok());
  auto cancelled = Await(store_->Cancel("r1", kNow + 1));
  ASSERT_TRUE(cancelled.ok() && *cancelled);
  std::vector<std::string> statuses;
  for (const MailState& m : (*cancelled)->mails) statuses.push_back(m.status);
  // A mail being sent may already be with the relay, so it is left alone, as is the one already
  // sent.
  EXPECT_EQ(statuses, (std::vector<std::string>{kSending, kCancelled, kCancelled, kSent}));
  // This is past the due times of both cancelled mails, kNow + 9000 and kNow + 5000, so they would
  // show up here if cancelling had not stuck. The sending mail is still under its lease.
  EXPECT_TRUE(Claim(kNow + 10000).empty());
  auto unknown = Await(store_->Cancel("nope", kNow));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_F(StoreTest, AFullQueueStoresNothingOfTheRequest) {
  Enqueue("r1", {Mail("a", kNow), Mail("b", kNow)}, kNow, 3);
  Full full = Full::kNo;
  // Two mails are queued and the limit is 3. One of the two new ones would fit, but 2 + 2 = 4 is
  // over, and the request is refused as a whole.
  auto refused = Await(store_->Enqueue("r2", "c", {Mail("c", kNow), Mail("d", kNow)}, 3, kNow, full));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(full, Full::kYes);
  EXPECT_FALSE(*Await(store_->Find("r2")));
  // Finished mails do not count.
  ASSERT_EQ(Claim(kNow).size(), 2u);
  // One unfinished mail remains, so two more make exactly 3, and reaching the limit is allowed.
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "ok", 0}, kNow)).ok());
  EXPECT_TRUE(Await(store_->Enqueue("r3", "c", {Mail("e", kNow), Mail("f", kNow)}, 3, kNow, full)).ok());
}

// The count that maxQueued is checked against is kept beside the mails;
// after every kind of change it must still be the mails not yet finished.
TEST_F(StoreTest, TheUnfinishedCountFollowsEveryChange) {
  // Reads through a connection of its own, so it sees what the store has committed. The first
  // value is the count the store keeps, the second a fresh count of the mails.
  const auto unfinished = [this]() -> std::pair<std::int64_t, std::int64_t> {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/q.db").c_str(), &db), SQLITE_OK);
    // Starting from -1 makes a query that returns no row stand out, since 0 is a valid count.
    std::int64_t kept = -1, counted = -1;
    for (auto [sql, out] : {std::pair{"SELECT n FROM unfinished", &kept},
                            std::pair{"SELECT count(*) FROM mails WHERE status IN"
                                      " ('queued','scheduled','deferred','sending')", &counted}}) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
      if (sqlite3_step(stmt) == SQLITE_ROW) *out = sqlite3_column_int64(stmt, 0);
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return {kept, counted};
  };
  struct Step {
    const char* what;
    std::function<void()> run;
    std::int64_t expect;
  };
  // Each step builds on the state left by the one before, so their order matters. Claiming and
  // deferring keep the count, as such mails are still unfinished. After sent, failed and in doubt,
  // r1-2 (deferred) and r1-3 (scheduled) remain, and the cancel takes the count from 2 to 0.
  const std::vector<Step> steps = {
      {"enqueue", [&] { Enqueue("r1", {Mail("a", kNow), Mail("b", kNow), Mail("c", kNow + 50, true),
                                       Mail("d", kNow), Mail("e", kNow)}); }, 5},
      {"claim", [&] { ASSERT_EQ(Claim(kNow, 4).size(), 4u); }, 5},
      {"sent", [&] { ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "ok", 0}, kNow)).ok()); }, 4},
      {"deferred", [&] {
         ASSERT_TRUE(Await(store_->Finish("r1-2", {kDeferred, 451, "later", kNow + 10}, kNow)).ok());
       }, 4},
      {"failed", [&] { ASSERT_TRUE(Await(store_->Finish("r1-4", {kFailed, 550, "no", 0}, kNow)).ok()); }, 3},
      {"in doubt", [&] {
         ASSERT_TRUE(Await(store_->MarkEndSent("r1-5", kNow)).ok());
         ASSERT_TRUE(Await(store_->Recover(kNow)).ok());
       }, 2},
      {"cancel", [&] { ASSERT_TRUE(Await(store_->Cancel("r1", kNow)).ok()); }, 0},
      {"a refused request", [&] {
         Full full = Full::kNo;
         // One mail is queued, so the two of r3 would make 3 against a limit of 2. The refused
         // insert must leave the count at 1.
         Enqueue("r2", {Mail("f", kNow)});
         ASSERT_FALSE(Await(store_->Enqueue("r3", "c", {Mail("g", kNow), Mail("h", kNow)}, 2, kNow, full)).ok());
         ASSERT_EQ(full, Full::kYes);
       }, 1},
      {"purge", [&] { ASSERT_TRUE(Await(store_->Purge(kNow + 1)).ok()); }, 1},
      {"reopen", [&] { Reopen(); }, 1},
  };
  for (const Step& step : steps) {
    step.run();
    auto [kept, counted] = unfinished();
    // Two separate checks: the first shows that the step did what the table says, the second that
    // the kept count agrees with the mails.
    EXPECT_EQ(counted, step.expect) << step.what;
    EXPECT_EQ(kept, counted) << step.what;
  }
}

// A file of the first schema already holds mails: the upgrade counts them.
TEST_F(StoreTest, AnUpgradedFileCountsTheMailsItHolds) {
  Enqueue("r1", {Mail("a", kNow), Mail("b", kNow)});
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/q.db").c_str(), &db), SQLITE_OK);
  // Takes away the counter's table and triggers and sets the version back to 2, so the next open
  // has to build them again for a file that already holds two mails.
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TRIGGER unfinished_insert; DROP TRIGGER unfinished_delete;"
                         " DROP TRIGGER unfinished_update; DROP TABLE unfinished; PRAGMA user_version=2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Reopen();
  Full full = Full::kNo;
  // Refused at a limit of 2 and accepted below at 3: together these show that the upgrade counted
  // exactly two mails. A counter started at 0 would have let this one in.
  EXPECT_FALSE(Await(store_->Enqueue("r2", "c", {Mail("c", kNow)}, 2, kNow, full)).ok());
  EXPECT_EQ(full, Full::kYes);
  EXPECT_TRUE(Await(store_->Enqueue("r3", "c", {Mail("d", kNow)}, 3, kNow, full)).ok());
}

TEST_F(StoreTest, PurgeRemovesRequestsFinishedBeforeTheLimit) {
  // Two requests with a mail sent at the same moment; only the second still has one under way.
  Enqueue("old", {Mail("a", kNow)});
  Enqueue("open", {Mail("b", kNow), Mail("c", kNow)});
  ASSERT_EQ(Claim(kNow).size(), 3u);
  ASSERT_TRUE(Await(store_->Finish("old-1", {kSent, 250, "ok", 0}, kNow)).ok());
  ASSERT_TRUE(Await(store_->Finish("open-1", {kSent, 250, "ok", 0}, kNow)).ok());
  ASSERT_TRUE(Await(store_->Purge(kNow + 1)).ok());
  EXPECT_FALSE(*Await(store_->Find("old")));
  EXPECT_TRUE(*Await(store_->Find("open")));
  auto counts = Await(store_->Count(kNow));
  ASSERT_TRUE(counts.ok());
  // Purging goes by whole requests, so the sent mail of "open" stays as long as its other mail is
  // unfinished.
  EXPECT_EQ(counts->by_status, (std::map<std::string, std::uint64_t>{{kSending, 1}, {kSent, 1}}));
}

TEST_F(StoreTest, CountsAndTheOldestDueMail) {
  Enqueue("r1", {Mail("a", kNow - 3000), Mail("b", kNow - 1000), Mail("c", kNow + 5000, true)});
  auto counts = Await(store_->Count(kNow));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->oldest_due, kNow - 3000);
  // The whole map is compared, so a status without mails must be absent from it and not present
  // with 0.
  EXPECT_EQ(counts->by_status, (std::map<std::string, std::uint64_t>{{kQueued, 2}, {kScheduled, 1}}));
}

TEST_F(StoreTest, SchemaVersionIsRecordedAndANewerFileRefused) {
  // Closes the store first, since the test goes on to change the file behind its back.
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/q.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), SqliteStore::kSchemaVersion);
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Reopen asserts success, so the expected refusal needs a direct call.
  auto opened = SqliteStore::Open(dir_ + "/q.db");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text(), "queue store: schema version 99 is newer than this build's " +
                                        std::to_string(SqliteStore::kSchemaVersion));
}

// A relay's side as the worker sees it: each attempt of a mail takes the
// next delivery of its script; one that says so runs the hook before the
// end first.
class ScriptedSender : public Sender {
 public:
  struct Attempt {
    Delivery delivery;
    bool end = false;  // the end of data goes out: the hook runs first
  };
  std::map<std::string, std::vector<Attempt>> scripts;  // by the mail's input
  std::mutex mutex;
  std::vector<std::string> marks;  // the inputs whose hook ran, in order

  boost::asio::awaitable<Delivery> Send(const ClaimedMail& mail,
                                        const platform::smtp::BeforeEnd& before_end) override {
    Attempt attempt;
    {
      // The attempt is copied out under the lock and the lock ends with this block, before the
      // co_await below.
      std::lock_guard lock(mutex);
      std::vector<Attempt>& script = scripts[mail.input];
      // attempts counts the tries already made, so it is the index of the next one: 0 takes the
      // first delivery, 1 the second. Past the end the last one repeats, so a script with one
      // entry gives the same answer each time. An input without a script makes at() throw.
      attempt = script.at(std::min<std::size_t>(mail.attempts, script.size() - 1));
    }
    if (attempt.end) {
      // The hook runs before the end of data would go out. If it fails, the attempt ends with that
      // error and leaves no mark, as if the end had not been sent.
      platform::Error e = co_await before_end();
      if (e.failed()) co_return Delivery{e};
      std::lock_guard lock(mutex);
      marks.push_back(mail.input);
    }
    co_return attempt.delivery;
  }
};

// A code of 0 stands for a failure without a reply from the relay, such as a lost connection; the
// error then carries text only. end_sent says that the end of data had already gone out, which
// makes the outcome doubtful.
Delivery Failed(int code, std::string text, bool end_sent = false) {
  Delivery d;
  d.error = code == 0 ? platform::Error(std::move(text)) : platform::Error(code, std::move(text));
  d.end_sent = end_sent;
  return d;
}

Delivery Sent(std::string text) {
  Delivery d;
  d.reply = {250, std::move(text)};
  return d;
}

TEST_F(StoreTest, WorkerRecordsEachOutcome) {
  ScriptedSender sender;
  using A = ScriptedSender::Attempt;
  sender.scripts["sent"] = {A{Sent("2.0.0 Ok: queued as 7F3"), true}};
  sender.scripts["refused"] = {A{Failed(550, "550 5.1.1 no such user")}};
  // Two entries: greylisted on the first attempt and accepted on the second. Only the second
  // reaches the end of data, so this input is marked once.
  sender.scripts["later"] = {A{Failed(451, "451 4.7.1 greylisted")}, A{Sent("queued"), true}};
  sender.scripts["doubt"] = {A{Failed(0, "smtp: reading the end of data reply: connection closed", true), true}};
  // One entry that repeats, so this mail fails each time until its lifetime is over.
  sender.scripts["tired"] = {A{Failed(0, "dial tcp 127.0.0.1:25: connection refused")}};
  std::vector<NewMail> mails;
  const std::int64_t now = NowMs();
  for (const char* tag : {"sent", "refused", "later", "doubt", "tired"}) {
    NewMail m = Mail(tag, now);
    m.input = tag;
    mails.push_back(m);
  }
  Enqueue("r1", std::move(mails), now);
  Worker::Options options;
  // First wait, longest wait and lifetime. The mail that cannot connect is tried at about 0, 100
  // and 200 ms; the next wait would pass 250 ms, so it is given up. Jitter and timing shift the
  // exact number, which is why the check asks for at least 2 attempts.
  options.backoff = {std::chrono::milliseconds(100), std::chrono::milliseconds(100), std::chrono::milliseconds(250)};
  options.poll = std::chrono::milliseconds(20);
  Worker worker(*store_, sender, options);
  worker.Start();
  std::optional<RequestState> state;
  // Looks every 10 ms, up to 500 times, until no mail is queued, sending or deferred. If time runs
  // out, the comparisons below fail on the last state seen.
  for (int i = 0; i < 500; ++i) {
    state = *Await(store_->Find("r1"));
    bool done = true;
    for (const MailState& m : state->mails) done = done && m.status != kQueued && m.status != kSending && m.status != kDeferred;
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The marks are read below without their mutex, so the worker has to be finished with the sender
  // first.
  worker.Join();
  struct Want {
    const char* status;
    std::uint32_t attempts;
    int code;
    std::string text;
  } want[] = {
      {kSent, 1, 250, "2.0.0 Ok: queued as 7F3"},
      {kFailed, 1, 550, "error: 550 5.1.1 no such user"},
      {kSent, 2, 250, "queued"},
      {kInDoubt, 1, 0, "error: smtp: reading the end of data reply: connection closed"},
      {kFailed, 0, 0, "error: gave up after "},
  };
  ASSERT_EQ(state->mails.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const MailState& m = state->mails[i];
    SCOPED_TRACE(m.callback);
    EXPECT_EQ(m.status, want[i].status);
    EXPECT_EQ(m.code, want[i].code);
    // For the last mail the number of attempts and the seconds in the text depend on timing, so
    // only the start and the end of the text are compared, and the 0 in its table row is not used.
    if (i == 4) {
      EXPECT_GE(m.attempts, 2u);
      EXPECT_TRUE(m.text.starts_with(want[i].text)) << m.text;
      EXPECT_TRUE(m.text.ends_with(" s: dial tcp 127.0.0.1:25: connection refused")) << m.text;
    } else {
      EXPECT_EQ(m.attempts, want[i].attempts);
      EXPECT_EQ(m.text, want[i].text);
    }
  }
  // Mails may reach their end in any order. The two missing inputs, "refused" and "tired", failed
  // before the end of data.
  std::sort(sender.marks.begin(), sender.marks.end());
  EXPECT_EQ(sender.marks, (std::vector<std::string>{"doubt", "later", "sent"}));
}

TEST_F(StoreTest, WorkerAfterAStopSendsWhatWasLeftAndNeverAMarkedMail) {
  // What a killed process left: one mail claimed and marked, one claimed only.
  const std::int64_t now = NowMs();
  std::vector<NewMail> mails = {Mail("marked", now), Mail("unmarked", now)};
  mails[0].input = "marked";
  mails[1].input = "unmarked";
  Enqueue("r1", std::move(mails), now);
  // Leases both mails for 1,000,000 ms, far longer than the test runs. As the test does not call
  // Recover, the mails can only be settled by the worker that starts later.
  ASSERT_EQ(Claim(now).size(), 2u);
  ASSERT_TRUE(Await(store_->MarkEndSent("r1-1", now)).ok());
  Reopen();
  ScriptedSender sender;
  // This delivery would succeed, so a wrong second sending would show both as a sent status and as
  // an extra mark.
  sender.scripts["marked"] = {{Sent("again?"), true}};
  sender.scripts["unmarked"] = {{Sent("queued"), true}};
  Worker::Options options;
  options.poll = std::chrono::milliseconds(20);
  Worker worker(*store_, sender, options);
  worker.Start();
  for (int i = 0; i < 500 && Statuses("r1")[1] != kSent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.Join();
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kInDoubt, kSent}));
  EXPECT_EQ(sender.marks, (std::vector<std::string>{"unmarked"}));
}

// The events waiting, oldest first, as (id, body) pairs.
std::vector<Event> Outboxed(SqliteStore& store, std::int64_t now) {
  // The lease ends at the very time of the call, so looking does not hide the events from a later
  // Take.
  auto taken = Await(store.Take(now, now, 100));
  EXPECT_TRUE(taken.ok()) << taken.error().text();
  return taken.ok() ? *taken : std::vector<Event>();
}

TEST_F(StoreTest, EveryWayToAnOutcomeWritesItsEventWithIt) {
  // Deferrals are left out of the set, so the fourth mail writes nothing when it is deferred and
  // gets its one event from the cancel.
  Reopen({kSent, kFailed, kInDoubt, kCancelled});
  Enqueue("r1", {Mail("sent", kNow), Mail("failed", kNow), Mail("doubt", kNow), Mail("deferred", kNow),
                 Mail("later", kNow + 9000, true)});
  ASSERT_EQ(Claim(kNow).size(), 4u);
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "2.0.0 Ok: queued as 4F1", 0}, kNow + 1)).ok());
  ASSERT_TRUE(Await(store_->Finish("r1-2", {kFailed, 550, "error: 550 no \"such\" user", 0}, kNow + 2)).ok());
  ASSERT_TRUE(Await(store_->Finish("r1-4", {kDeferred, 451, "error: 451 later", kNow + 5000}, kNow + 3)).ok());
  ASSERT_TRUE(Await(store_->MarkEndSent("r1-3", kNow)).ok());
  Reopen({kSent, kFailed, kInDoubt, kCancelled});
  // Settles the third mail, which was claimed and marked but not finished: its event says in doubt
  // with 0 attempts, since no Finish counted one.
  ASSERT_TRUE(Await(store_->Recover(kNow + 4)).ok());
  ASSERT_TRUE(Await(store_->Cancel("r1", kNow + 5)).ok());

  std::vector<Event> events = Outboxed(*store_, kNow + 10);
  std::map<std::string, std::string> bodies;
  for (const Event& e : events) bodies[e.id] = e.body;
  // An event's id is the mail's id, its attempts and its status, so r1-4.1.cancelled is the fourth
  // mail, cancelled after one attempt. The timestamp is the time passed to the call that caused
  // it: kNow + 1 gives 08:00:00.001. A cancelled mail keeps the last reply it had, here the 451,
  // and one that was not tried has code 0 and no text.
  EXPECT_EQ(bodies, (std::map<std::string, std::string>{
      {"r1-1.1.sent",
       R"({"type":"mail.sent","timestamp":"2027-01-15T08:00:00.001Z","data":{"id":"r1-1","requestId":)"
       R"("caller-r1","callbackParameter":"sent","to":"sent@example.org","status":"sent","attempts":1,)"
       R"("reply":{"code":250,"text":"2.0.0 Ok: queued as 4F1"}}})"},
      {"r1-2.1.failed",
       R"({"type":"mail.failed","timestamp":"2027-01-15T08:00:00.002Z","data":{"id":"r1-2","requestId":)"
       R"("caller-r1","callbackParameter":"failed","to":"failed@example.org","status":"failed",)"
       R"("attempts":1,"reply":{"code":550,"text":"error: 550 no \"such\" user"}}})"},
      {"r1-3.0.in-doubt",
       R"({"type":"mail.in_doubt","timestamp":"2027-01-15T08:00:00.004Z","data":{"id":"r1-3","requestId":)"
       R"("caller-r1","callbackParameter":"doubt","to":"doubt@example.org","status":"in-doubt",)"
       R"("attempts":0,"reply":{"code":0,"text":"the end of data went out and no reply was recorded"}}})"},
      {"r1-4.1.cancelled",
       R"({"type":"mail.cancelled","timestamp":"2027-01-15T08:00:00.005Z","data":{"id":"r1-4","requestId":)"
       R"("caller-r1","callbackParameter":"deferred","to":"deferred@example.org","status":"cancelled",)"
       R"("attempts":1,"reply":{"code":451,"text":"error: 451 later"}}})"},
      {"r1-5.0.cancelled",
       R"({"type":"mail.cancelled","timestamp":"2027-01-15T08:00:00.005Z","data":{"id":"r1-5","requestId":)"
       R"("caller-r1","callbackParameter":"later","to":"later@example.org","status":"cancelled",)"
       R"("attempts":0,"reply":{"code":0,"text":""}}})"},
  }));
}

TEST_F(StoreTest, OutboxWritesOnlyTheStatusesAskedFor) {
  // Without a webhook nothing is written; with one, deferrals only when asked.
  for (const auto& [events, want] : std::vector<std::pair<std::set<std::string>, std::size_t>>{
           {{}, 0}, {{kSent}, 1}, {{kSent, kDeferred}, 2}}) {
    // Gives each round a new directory and an empty database, so that r1 can be enqueued again and
    // the backlog starts at 0.
    TearDown();
    SetUp();
    Reopen(events);
    Enqueue("r1", {Mail("a", kNow)});
    ASSERT_EQ(Claim(kNow).size(), 1u);
    // Deferred until kNow, so the mail can be claimed again at once. Each round passes through one
    // deferral and one success, and the set of events decides which of them count.
    ASSERT_TRUE(Await(store_->Finish("r1-1", {kDeferred, 451, "later", kNow}, kNow)).ok());
    ASSERT_EQ(Claim(kNow).size(), 1u);
    ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "ok", 0}, kNow)).ok());
    EXPECT_EQ(*Await(store_->Backlog()), want);
  }
}

TEST_F(StoreTest, AMailPutBackByAStopIsNoOutcome) {
  Reopen({kDeferred, kCancelled});
  Enqueue("r1", {Mail("a", kNow)});
  ASSERT_EQ(Claim(kNow).size(), 1u);
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kDeferred, 451, "later", kNow}, kNow)).ok());
  ASSERT_TRUE(Await(store_->Tried("r1-1.1.deferred", std::nullopt)).ok());  // delivered
  ASSERT_EQ(Claim(kNow).size(), 1u);
  Reopen({kDeferred, kCancelled});
  // The mail goes back to deferred without a new attempt. That is no new deferral, so the backlog
  // must stay empty: another event would repeat the id r1-1.1.deferred, which has been delivered
  // already.
  ASSERT_TRUE(Await(store_->Recover(kNow + 1)).ok());
  EXPECT_EQ(Statuses("r1"), std::vector<std::string>{kDeferred});
  EXPECT_EQ(*Await(store_->Backlog()), 0u);
  ASSERT_TRUE(Await(store_->Cancel("r1", kNow + 2)).ok());
  std::vector<Event> events = Outboxed(*store_, kNow + 2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "r1-1.1.cancelled");
}

TEST_F(StoreTest, AnEventIsLeasedWhileTriedAndRemovedWhenDone) {
  Reopen({kSent});
  Enqueue("r1", {Mail("a", kNow), Mail("b", kNow)});
  ASSERT_EQ(Claim(kNow).size(), 2u);
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "ok", 0}, kNow)).ok());
  ASSERT_TRUE(Await(store_->Finish("r1-2", {kSent, 250, "ok", 0}, kNow + 1)).ok());
  // Arguments are the time, the end of the lease and the limit. With a limit of 1 the older event
  // comes first, and its created time is that of the Finish that wrote it.
  auto taken = Await(store_->Take(kNow + 10, kNow + 1000, 1));
  ASSERT_TRUE(taken.ok() && taken->size() == 1);
  EXPECT_EQ((*taken)[0].id, "r1-1.1.sent");
  EXPECT_EQ((*taken)[0].created, kNow);
  // Under its lease the event is not handed out again; the other one is.
  taken = Await(store_->Take(kNow + 20, kNow + 1000, 10));
  ASSERT_TRUE(taken.ok() && taken->size() == 1);
  EXPECT_EQ((*taken)[0].id, "r1-2.1.sent");
  // A time puts the event back to be tried again at that moment, while nullopt removes it for
  // good.
  ASSERT_TRUE(Await(store_->Tried("r1-1.1.sent", kNow + 5000)).ok());
  ASSERT_TRUE(Await(store_->Tried("r1-2.1.sent", std::nullopt)).ok());
  EXPECT_TRUE(Outboxed(*store_, kNow + 4999).empty());
  // Available at exactly the time given to Tried, and one millisecond earlier not yet.
  std::vector<Event> again = Outboxed(*store_, kNow + 5000);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tries, 1u);
  EXPECT_EQ(*Await(store_->Backlog()), 1u);
  // A process killed mid-try leaves its event to a later Take once the lease lapses.
  Reopen({kSent});
  // The look at kNow + 5000 took the event under a lease that ended at that same moment, and no
  // Tried followed. One millisecond later it is handed out again, even through a reopened store.
  EXPECT_EQ(Outboxed(*store_, kNow + 5001).size(), 1u);
}

TEST_F(StoreTest, AVersionOneFileIsUpgradedKeepingItsMails) {
  Enqueue("r1", {Mail("a", kNow)});
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/q.db").c_str(), &db), SQLITE_OK);
  // Removes the outbox and the counter with their triggers and sets the version to 1, leaving the
  // mail in place. The next open therefore has to go through the whole upgrade.
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TRIGGER mails_outcome; DROP TABLE outbox; DROP TABLE outbox_statuses;"
                         "DROP TRIGGER unfinished_insert; DROP TRIGGER unfinished_delete;"
                         " DROP TRIGGER unfinished_update; DROP TABLE unfinished; PRAGMA user_version=1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Reopen({kSent});
  ASSERT_EQ(Claim(kNow).size(), 1u);
  ASSERT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "ok", 0}, kNow)).ok());
  // The mail was enqueued before the upgrade and finished after it, so an event here shows that
  // the outbox also works for mails that were already in the file.
  EXPECT_EQ(Outboxed(*store_, kNow).size(), 1u);
}

TEST(WebhookBackoff, TheScheduleGrowsAndEndsWithTheDay) {
  const WebhookRules rules;  // 5 s first, 10 h at most, a day in all
  const std::int64_t s = 1000;
  // now is the time of the failed try, n its number and next the time of the following one, all
  // counted from an event created at 0. The waits are 5, 300, 1800, 7200, 18000 and 36000 s. After
  // the seventh try another 36000 s would lead to 99305 s, past the day, so the last try is moved
  // to 86400 s; from there none is left.
  struct Case {
    std::int64_t now;
    std::uint32_t n;
    std::optional<std::int64_t> next;
  } cases[] = {
      {0, 1, 5 * s},                       {5 * s, 2, 305 * s},
      {305 * s, 3, 2105 * s},              {2105 * s, 4, 2105 * s + 7200 * s},
      {9305 * s, 5, 9305 * s + 18000 * s}, {27305 * s, 6, 27305 * s + 36000 * s},
      // Past the table the last wait repeats, the last try at the day's end.
      {63305 * s, 7, 86400 * s},           {86400 * s, 8, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(NextWebhookTry(rules, 0, c.now, c.n), c.next);
  }
  // Small keys for tests: every wait one second.
  const WebhookRules quick{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::hours(24)};
  // The fifth wait would be 18000 s by the table, but the longest wait allowed is 1 s, so 10 s
  // becomes 11 s.
  EXPECT_EQ(NextWebhookTry(quick, 0, 10 * s, 5), 11 * s);
}

TEST(Backoff, DoublesUpToItsCapWithJitter) {
  const BackoffRules rules{std::chrono::seconds(60), std::chrono::seconds(3600), std::chrono::hours(24)};
  // Without jitter the wait is 60 s times 2 to the power n - 1: 1920 s for n = 6, and 3840 s for n
  // = 7, which is cut to 3600. The cap holds before and after the jitter: 0.8 gives 2880 s, from
  // 3600 and not from 3840, and 1.2 stays at 3600. The row with n = 1000 checks that the doubling
  // does not overflow.
  struct Case {
    std::uint32_t n;
    double jitter;
    std::int64_t ms;
  } cases[] = {
      {1, 1.0, 60000},  {2, 1.0, 120000}, {3, 1.0, 240000},  {1, 0.8, 48000},
      {1, 1.2, 72000},  {6, 1.0, 1920000}, {7, 1.0, 3600000}, {7, 1.2, 3600000},
      {7, 0.8, 2880000}, {1000, 1.0, 3600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Backoff(rules, c.n, c.jitter).count(), c.ms);
  }
}

TEST(Backoff, NoAttemptPastTheLifetime) {
  const BackoffRules rules{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(3)};
  // The wait is added to the time of the failed attempt: 1000 + 1000 = 2000, within the lifetime
  // of 3000 that counts from 0.
  EXPECT_EQ(NextAttempt(rules, 0, 1000, 1, 1.0), 2000);
  EXPECT_EQ(NextAttempt(rules, 0, 2000, 2, 1.0), 3000);  // exactly at the end still goes
  // 2001 + 1000 = 3001 is one past the end, so there is no further attempt. Unlike a webhook's
  // last try, it is not moved back to the end.
  EXPECT_EQ(NextAttempt(rules, 0, 2001, 3, 1.0), std::nullopt);
}

TEST(Times, ParseAndFormat) {
  // An offset is taken off to get UTC, so 09:30 at +01:30 is 08:00, and digits beyond milliseconds
  // are cut. Refused are a blank between date and time, a missing zone, a day or month that does
  // not exist, a point without digits and an offset without its colon.
  struct Case {
    const char* text;
    std::int64_t ms;  // -1: refused
  } cases[] = {
      {"2026-12-24T08:00:00Z", 1798099200000},
      {"2026-12-24t08:00:00z", 1798099200000},
      {"2026-12-24T08:00:00.5Z", 1798099200500},
      {"2026-12-24T08:00:00.123456Z", 1798099200123},
      {"2026-12-24T09:30:00+01:30", 1798099200000},
      {"2026-12-24T06:00:00-02:00", 1798099200000},
      {"2026-12-24 08:00:00Z", -1},
      {"2026-12-24T08:00:00", -1},
      {"2026-02-30T08:00:00Z", -1},
      {"2026-13-01T08:00:00Z", -1},
      {"2026-12-24T08:00:00.Z", -1},
      {"2026-12-24T08:00:00+0100", -1},
      {"tomorrow", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseTime(c.text);
    if (c.ms < 0) {
      ASSERT_FALSE(parsed.ok());
      // One message serves for each kind of refusal, so it shows the expected form and does not
      // name the mistake.
      EXPECT_EQ(parsed.error().text(), "must be an RFC 3339 time such as 2026-12-24T08:00:00Z");
    } else {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(*parsed, c.ms);
    }
  }
  EXPECT_EQ(FormatTime(1798099200123), "2026-12-24T08:00:00.123Z");
}

class SecretBoxTest : public TempDir {};

TEST_F(SecretBoxTest, KeyFileIsMadeOnceOwnerOnlyAndSealsRoundTrip) {
  const std::string path = dir_ + "/q.key";
  auto box = SecretBox::FromKeyFile(path);
  ASSERT_TRUE(box.ok()) << box.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masks out the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto sealed = box->Seal("pa55word");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("pa55word"), std::string::npos);
  // Sealing the same text twice must differ, otherwise equal secrets could be recognised by their
  // sealed form.
  EXPECT_NE(*sealed, *box->Seal("pa55word"));  // a fresh nonce every time
  // The next start reads the same key.
  auto again = SecretBox::FromKeyFile(path);
  ASSERT_TRUE(again.ok());
  auto opened = again->Open(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "pa55word");
  std::string altered = *sealed;
  // Changes a single bit. Open has to notice and fail, not return a damaged secret.
  altered[14] ^= 1;
  EXPECT_FALSE(again->Open(altered).ok());
  std::array<unsigned char, 32> other{};
  EXPECT_FALSE(SecretBox(other).Open(*sealed).ok());
  // Input too short to have come from Seal gives an error as well.
  EXPECT_FALSE(again->Open("short").ok());
}

TEST_F(SecretBoxTest, AKeyFileOthersCanReadOrOfTheWrongSizeIsRefused) {
  const std::string path = dir_ + "/q.key";
  // A key of the right size, so that the file's mode is the only reason for the first refusal.
  std::ofstream(path) << std::string(32, 'k');
  ::chmod(path.c_str(), 0644);
  auto open = SecretBox::FromKeyFile(path);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text(), "queue key file: " + path + " must be readable by its owner only (mode 0600)");
  ::chmod(path.c_str(), 0600);
  // The same file is accepted once only the mode has changed, which shows that an existing key is
  // used and not replaced.
  EXPECT_TRUE(SecretBox::FromKeyFile(path).ok());
  // Writing to an existing file empties it but keeps its mode of 0600, so the check of the mode
  // passes and the size alone causes this refusal.
  std::ofstream(path) << "short";
  open = SecretBox::FromKeyFile(path);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().text(), "queue key file: " + path + " must hold exactly 32 bytes");
}

}  // namespace
