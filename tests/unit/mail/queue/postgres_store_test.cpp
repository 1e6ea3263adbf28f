/*
 * Checks the PostgreSQL mail queue against a live cluster. The fixture drops the queue's tables
 * and opens a new store before a test body runs, and its helpers drive the store's coroutines to
 * completion and turn failed results into test failures. Mails go through Enqueue, Claim and
 * Finish, with Recover, Cancel and Purge acting on what those left behind. The clock is an
 * argument of these calls, so leases and due times are tested with small made-up numbers; only the
 * listener test waits in real time.
 */
#include "api/v1/mail/queue/postgres_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "pg_cluster.h"

namespace {

using namespace mail::queue;
namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using platform::postgres::Options;

// Runs awaitables on one io_context of the fixture's: the pool's
// connections belong to the context that made them.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_CLUSTER();
    options_.url = testing_pg::Cluster::Get().url();
    // Each test starts from an empty database.
    Error reset = platform::postgres::RunNow(options_, [](platform::postgres::Session& s) -> asio::awaitable<Error> {
      // queue_schema has to go as well: the version test leaves 99 in it, and a store opened on
      // that is refused.
      Result<platform::postgres::Rows> r = co_await s.Exec(
          std::string_view("DROP TABLE IF EXISTS mails, requests, queue_schema CASCADE"));
      co_return r.ok() ? Error() : r.error();
    });
    ASSERT_TRUE(reset.ok()) << reset.text();
    store_ = Open();
    ASSERT_TRUE(store_);
  }
  // Google Test runs this even when SetUp stopped at a failed assertion, and store_ is null then.
  void TearDown() override {
    if (store_) store_->Close();
  }

  // Reports a failed open and returns null, since ASSERT macros cannot be used in a function that
  // returns a value. Callers check the pointer themselves.
  std::unique_ptr<PostgresStore> Open() {
    auto opened = PostgresStore::Open(options_);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  template <typename T>
  T Await(asio::awaitable<T> a) {
    return testing_pg::Await(io_, std::move(a));
  }

  // For requests that must be accepted. The full flag is dropped here, so a test of a refusal
  // calls the store directly. The second argument, "caller-" plus the id, is what comes back later
  // as request_id.
  std::vector<std::string> Enqueue(const std::string& id, std::vector<NewMail> mails, std::int64_t now = 1000,
                                   std::uint64_t max_queued = 1000) {
    Full full = Full::kNo;
    auto ids = Await(store_->Enqueue(id, "caller-" + id, std::move(mails), max_queued, now, full));
    EXPECT_TRUE(ids.ok()) << ids.error().text();
    return ids.ok() ? *ids : std::vector<std::string>{};
  }

  // Lists the statuses in the order the mails were enqueued. A request that is not found fails the
  // test and gives an empty list.
  std::vector<std::string> Statuses(const std::string& id) {
    auto found = Await(store_->Find(id));
    EXPECT_TRUE(found.ok() && found->has_value());
    std::vector<std::string> out;
    if (found.ok() && found->has_value()) {
      for (const MailState& m : (*found)->mails) out.push_back(m.status);
    }
    return out;
  }

  // The length given with the secret matters: it starts with a NUL, so a string built from the
  // bare literal would be empty.
  static NewMail Mail(std::string to, std::int64_t due = 1000, bool scheduled = false) {
    NewMail m;
    m.callback = "cb-" + to;
    m.to = to;
    m.input = std::string("{\"to\":\"") + to + "\"}";
    m.secret = std::string("\0\x01\xff\\x00'", 7);  // bytes, not text
    m.due = due;
    m.scheduled = scheduled;
    return m;
  }

  Options options_;
  asio::io_context io_;
  // Declared after io_ and therefore destroyed before it, while the context of its connections
  // still exists.
  std::unique_ptr<PostgresStore> store_;
};

TEST_F(PostgresStoreTest, LifecycleKeepsFieldsAndStatuses) {
  auto ids = Enqueue("r1", {Mail("a@x"), Mail("b@x"), Mail("c@x", 5000, true)});
  ASSERT_EQ(ids, (std::vector<std::string>{"r1-1", "r1-2", "r1-3"}));
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kQueued, kQueued, kScheduled}));

  auto claimed = Await(store_->Claim(2000, 60000, 10));
  ASSERT_TRUE(claimed.ok()) << claimed.error().text();
  ASSERT_EQ(claimed->size(), 2u);  // the scheduled one is not due yet
  // A set, because this test makes no demand on the order in which Claim returns mails.
  std::set<std::string> got;
  for (const ClaimedMail& m : *claimed) {
    got.insert(m.id);
    EXPECT_EQ(m.secret, std::string("\0\x01\xff\\x00'", 7));
    EXPECT_EQ(m.due, 1000);
    // Claiming does not count as an attempt; Finish does, which is why the first mail shows 1
    // further down.
    EXPECT_EQ(m.attempts, 0u);
  }
  EXPECT_EQ(got, (std::set<std::string>{"r1-1", "r1-2"}));
  // The quote in the reply text must come back unchanged, so it may not be taken as part of a
  // statement.
  EXPECT_TRUE(Await(store_->Finish("r1-1", {kSent, 250, "2.0.0 Ok: queued as X'1", 0}, 2100)).ok());
  EXPECT_TRUE(Await(store_->Finish("r1-2", {kDeferred, 451, "try later", 9000}, 2100)).ok());

  auto cancelled = Await(store_->Cancel("r1", 2200));
  ASSERT_TRUE(cancelled.ok() && cancelled->has_value());
  const RequestState& r = **cancelled;
  EXPECT_EQ(r.request_id, "caller-r1");
  ASSERT_EQ(r.mails.size(), 3u);
  EXPECT_EQ(r.mails[0].status, kSent);
  EXPECT_EQ(r.mails[0].code, 250);
  EXPECT_EQ(r.mails[0].text, "2.0.0 Ok: queued as X'1");
  EXPECT_EQ(r.mails[0].attempts, 1u);
  EXPECT_EQ(r.mails[0].callback, "cb-a@x");
  EXPECT_EQ(r.mails[1].status, kCancelled);  // deferred had not started
  EXPECT_EQ(r.mails[2].status, kCancelled);
  EXPECT_EQ(r.mails[2].to, "c@x");

  auto none = Await(store_->Find("nope"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto counts = Await(store_->Count(3000));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->by_status[kSent], 1u);
  EXPECT_EQ(counts->by_status[kCancelled], 2u);

  // The cancel at 2200 was the last change to the request, so a limit of 2201 lies just past it
  // and the whole request goes.
  EXPECT_TRUE(Await(store_->Purge(2201)).ok());
  auto purged = Await(store_->Find("r1"));
  ASSERT_TRUE(purged.ok());
  EXPECT_FALSE(purged->has_value());
}

// More mails than one statement's parameters can carry.
TEST_F(PostgresStoreTest, LargeRequestIsStoredWholeAndInOrder) {
  std::vector<NewMail> mails;
  for (int i = 0; i < 9000; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@x"));
  // The helper's default limit of 1000 would refuse 9000 mails, hence the higher one.
  auto ids = Enqueue("big", std::move(mails), 1000, 100000);
  ASSERT_EQ(ids.size(), 9000u);
  EXPECT_EQ(ids.back(), "big-9000");
  auto found = Await(store_->Find("big"));
  ASSERT_TRUE(found.ok() && found->has_value());
  ASSERT_EQ((*found)->mails.size(), 9000u);
  // Checks positions as well as the count: ordered as text, big-10 would come before big-2 and
  // these places would hold other mails.
  EXPECT_EQ((*found)->mails[8999].to, "m8999@x");
  EXPECT_EQ((*found)->mails[1000].to, "m1000@x");
}

TEST_F(PostgresStoreTest, FullQueueStoresNothing) {
  Enqueue("r1", {Mail("a@x"), Mail("b@x")});
  Full full = Full::kNo;
  // Two mails are queued and the limit is 2, so one more makes 3 and is refused.
  auto refused = Await(store_->Enqueue("r2", "c", {Mail("c@x")}, 2, 1000, full));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(full, Full::kYes);
  auto found = Await(store_->Find("r2"));
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

// Another replica's mails are on their way under a live lease: a start
// must leave them alone, and settle them only once the lease has lapsed.
TEST_F(PostgresStoreTest, RecoverSettlesOnlyLapsedLeases) {
  Enqueue("r1", {Mail("a@x"), Mail("b@x")});
  // The second argument is the moment the lease ends, not its length: these leases run until 5000,
  // so the Recover at 4000 finds nothing to settle.
  auto claimed = Await(store_->Claim(1000, 5000, 10));
  ASSERT_TRUE(claimed.ok());
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_TRUE(Await(store_->MarkEndSent("r1-2", 1500)).ok());

  auto early = Await(store_->Recover(4000));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->requeued + early->in_doubt, 0u);
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kSending, kSending}));

  // Moves the end of both leases from 5000 to 8000. Recover at 6000 would have settled them under
  // the old end, and at 9000 it does.
  auto renewed = Await(store_->Renew({"r1-1", "r1-2"}, 8000));
  ASSERT_TRUE(renewed.ok());
  auto still = Await(store_->Recover(6000));
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->requeued + still->in_doubt, 0u);

  auto late = Await(store_->Recover(9000));
  ASSERT_TRUE(late.ok());
  // The unmarked mail goes back to the queue. For the marked one the end of the data may have
  // reached the relay, so sending again could deliver it twice; it becomes in doubt instead.
  EXPECT_EQ(late->requeued, 1u);
  EXPECT_EQ(late->in_doubt, 1u);
  EXPECT_EQ(Statuses("r1"), (std::vector<std::string>{kQueued, kInDoubt}));
  // In doubt is final: never claimed again.
  auto again = Await(store_->Claim(10000, 20000, 10));
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].id, "r1-1");
}

// Replicas claiming at once: every mail claimed exactly once.
TEST_F(PostgresStoreTest, ConcurrentClaimsNeverShareAMail) {
  constexpr int kMails = 300;
  std::vector<NewMail> mails;
  for (int i = 0; i < kMails; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@x"));
  Enqueue("r1", std::move(mails));

  // Six replicas, each a store on a thread and io_context of its own.
  std::mutex mu;
  // A multiset keeps duplicates. Its size of 300 together with 300 distinct ids shows that no mail
  // was missed and none was claimed twice.
  std::multiset<std::string> claimed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    std::unique_ptr<PostgresStore> store = Open();
    ASSERT_TRUE(store);
    threads.emplace_back([&, store = std::shared_ptr<PostgresStore>(std::move(store))] {
      asio::io_context io;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
          // Each replica passes the same time, 2000, and a lease until 60000, so no lease lapses
          // during the test and an empty batch means the queue is drained. Batches of 7 make the
          // replicas compete many times for the 300 mails.
          Result<std::vector<ClaimedMail>> got = co_await store->Claim(2000, 60000, 7);
          if (!got.ok()) {
            ADD_FAILURE() << got.error().text();
            co_return;
          }
          if (got->empty()) co_return;
          // Taken after the co_await and released at the end of the pass, so the mutex is not held
          // while the coroutine is suspended.
          std::lock_guard lock(mu);
          for (const ClaimedMail& m : *got) claimed.insert(m.id);
        }
      }, asio::detached);
      io.run();
      // Its connections go while their io_context is there.
      store->Close();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kMails));
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kMails));
}

TEST_F(PostgresStoreTest, EnqueueWakesListeners) {
  // Atomic because the callback runs on another thread: this one only sleeps and polls, for at
  // most 100 times 50 ms, or about 5 s.
  std::atomic<int> woken{0};
  store_->Listen([&] { ++woken; });
  // The first call is the listener's connection.
  for (int i = 0; i < 100 && woken.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(woken.load(), 0);
  // Read after the listener's first call, so that only a further call, the one caused by Enqueue,
  // can satisfy the check below.
  const int before = woken.load();
  Enqueue("r1", {Mail("a@x")});
  for (int i = 0; i < 100 && woken.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(woken.load(), before);
}

TEST_F(PostgresStoreTest, SchemaIsVersionedAndANewerOneRefused) {
  // A second replica opens the same database as it is.
  EXPECT_TRUE(Open());
  Error bump = platform::postgres::RunNow(options_, [](platform::postgres::Session& s) -> asio::awaitable<Error> {
    Result<platform::postgres::Rows> r = co_await s.Exec(std::string_view("UPDATE queue_schema SET version=99"));
    co_return r.ok() ? Error() : r.error();
  });
  ASSERT_TRUE(bump.ok()) << bump.text();
  // Calls the store directly, because the fixture's Open would count the expected refusal as a
  // failure.
  auto refused = PostgresStore::Open(options_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("schema version 99 is newer than this build's 1"), std::string::npos)
      << refused.error().text();
}

}  // namespace
