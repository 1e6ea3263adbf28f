// The in-memory idempotency store: claims, leases, replays and its budget.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/mail/idempotency/idempotency.h"
#include "api/v1/mail/idempotency/memory_idempotency_store.h"
#include "run_on.h"

namespace {

namespace asio = boost::asio;
using testing_support::RunOn;

// The in-memory store, on a clock of the test's own.
class MemoryStore : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using Kind = mail::KeyClaim::Kind;

  mail::KeyClaim Claim(mail::IdempotencyStore& store, std::string key, std::string digest,
                       std::string token) {
    return RunOn(io, store.Claim(key, digest, token, mail::kLeaseTime)).value();
  }
  platform::Error Run(asio::awaitable<platform::Error> task) { return RunOn(io, std::move(task)); }

  asio::io_context io;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  std::function<Clock::time_point()> clock = [this] { return now; };
};

TEST_F(MemoryStore, ClaimsRunsReplaysAndTakesOverADeadLease) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(60), 1 << 20, clock);
  mail::IdempotencyStore& store = *keys;
  EXPECT_EQ(Claim(store, "k", "d1", "t1").kind, Kind::kClaimed);
  EXPECT_EQ(Claim(store, "k", "d1", "t2").kind, Kind::kRunning);
  EXPECT_EQ(Claim(store, "k", "d2", "t2").kind, Kind::kMismatch);
  EXPECT_TRUE(Run(store.Record("k", "t1", 0, "0:")).ok());
  EXPECT_TRUE(Run(store.Record("k", "t2", 1, "0:")).failed());  // not its lease

  now += std::chrono::seconds(8);
  EXPECT_TRUE(Run(store.Renew("k", "t1", std::chrono::milliseconds(10000))).ok());
  now += std::chrono::seconds(8);
  EXPECT_EQ(Claim(store, "k", "d1", "t2").kind, Kind::kRunning);  // renewed: still held

  now += std::chrono::seconds(3);  // 11 s after the last renewal
  mail::KeyClaim taken = Claim(store, "k", "d1", "t2");
  EXPECT_EQ(taken.kind, Kind::kClaimed);
  EXPECT_EQ(taken.mails, (std::map<std::size_t, std::string>{{0, "0:"}}));
  EXPECT_EQ(Run(store.Renew("k", "t1", std::chrono::milliseconds(10000))).text(), "lease lost");

  mail::StoredReply reply{200, "application/json", "{}"};
  EXPECT_TRUE(Run(store.Finish("k", "t2", reply)).ok());
  mail::KeyClaim replay = Claim(store, "k", "d1", "t3");
  EXPECT_EQ(replay.kind, Kind::kReplay);
  EXPECT_EQ(replay.reply.body, "{}");
  EXPECT_EQ(replay.reply.contentType, "application/json");

  now += std::chrono::seconds(61);
  EXPECT_EQ(Claim(store, "k", "d2", "t4").kind, Kind::kClaimed);  // expired: free again
}

TEST_F(MemoryStore, PastTheBudgetTheOldestFinishedKeysGoFirst) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(60), 4000, clock);
  mail::IdempotencyStore& store = *keys;
  std::string body(900, 'x');
  EXPECT_EQ(Claim(store, "running", "d", "t0").kind, Kind::kClaimed);  // oldest, still held
  for (int i = 1; i <= 6; ++i) {
    std::string key = "done-" + std::to_string(i);
    ASSERT_EQ(Claim(store, key, "d", "t").kind, Kind::kClaimed);
    ASSERT_TRUE(Run(store.Finish(key, "t", mail::StoredReply{200, "", body})).ok());
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(Claim(store, "running", "d", "t9").kind, Kind::kRunning);
  EXPECT_EQ(Claim(store, "done-6", "d", "t9").kind, Kind::kReplay);
  EXPECT_EQ(Claim(store, "done-1", "d", "t9").kind, Kind::kClaimed);  // dropped: runs again
}

mail::StoredReply ReplyOf(std::size_t bytes) {
  return mail::StoredReply{200, "application/json", std::string(bytes, 'r')};
}

// What a running request holds is never dropped to make room, and what
// does not fit fails, leaving the key and the finished keys as they were.
TEST_F(MemoryStore, ARunningKeyIsNeverDroppedAndWhatDoesNotFitFails) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(60), 4000, clock);
  mail::IdempotencyStore& store = *keys;
  ASSERT_EQ(Claim(store, "done", "d", "t0").kind, Kind::kClaimed);
  ASSERT_TRUE(Run(store.Finish("done", "t0", ReplyOf(100))).ok());
  ASSERT_EQ(Claim(store, "running", "d", "t1").kind, Kind::kClaimed);

  platform::Error big = Run(store.Record("running", "t1", 0, std::string(5000, 'o')));
  EXPECT_EQ(big.text(), "idempotency store full: no room for the outcome of a mail");
  EXPECT_TRUE(Run(store.Record("running", "t1", 1, "0:")).ok());

  platform::Error too_long = Run(store.Finish("running", "t1", ReplyOf(5000)));
  EXPECT_EQ(too_long.text(), "idempotency store full: no room for the reply");
  // Still held, with what it recorded; the finished key not wiped for it.
  EXPECT_EQ(Claim(store, "running", "d", "t2").kind, Kind::kRunning);
  EXPECT_TRUE(Run(store.Renew("running", "t1", mail::kLeaseTime)).ok());
  EXPECT_EQ(Claim(store, "done", "d", "t2").kind, Kind::kReplay);
  EXPECT_TRUE(Run(store.Finish("running", "t1", ReplyOf(100))).ok());
  EXPECT_EQ(Claim(store, "running", "d", "t2").kind, Kind::kReplay);

  // A holder that stops renewing leaves its outcomes to the next claim.
  ASSERT_EQ(Claim(store, "lapsed", "d", "t3").kind, Kind::kClaimed);
  ASSERT_TRUE(Run(store.Record("lapsed", "t3", 4, "1:refused")).ok());
  now += mail::kLeaseTime;
  mail::KeyClaim taken = Claim(store, "lapsed", "d", "t4");
  EXPECT_EQ(taken.kind, Kind::kClaimed);
  EXPECT_EQ(taken.mails, (std::map<std::size_t, std::string>{{4, "1:refused"}}));
}

// Full of running requests, the store refuses new keys and keeps every
// one it holds; once their time is up, their room is free again.
TEST_F(MemoryStore, FullOfRunningKeysANewKeyIsRefused) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(60), 4000, clock);
  mail::IdempotencyStore& store = *keys;
  int claimed = 0;
  while (claimed < 1000 && Claim(store, "r-" + std::to_string(claimed), "d", "t").kind ==
                               Kind::kClaimed) {
    ++claimed;
  }
  ASSERT_GE(claimed, 2);
  ASSERT_LT(claimed, 1000);
  EXPECT_EQ(Claim(store, "another", "d", "t").kind, Kind::kFull);
  for (int i = 0; i < claimed; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Claim(store, "r-" + std::to_string(i), "d", "t9").kind, Kind::kRunning);
    EXPECT_TRUE(Run(store.Renew("r-" + std::to_string(i), "t", mail::kLeaseTime)).ok());
  }
  now += std::chrono::seconds(61);  // no renewal since: past the keep time
  EXPECT_EQ(Claim(store, "another", "d", "t").kind, Kind::kClaimed);
}

// One budget for the whole store: a key larger than a sixteenth of it is
// kept, and the oldest replies go first whichever keys they have.
TEST_F(MemoryStore, OneBudgetForEveryKeyOldestRepliesFirst) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(600), 64 << 10, clock);
  mail::IdempotencyStore& store = *keys;
  constexpr int kKeys = 40;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "done-" + std::to_string(i);
    ASSERT_EQ(Claim(store, key, "d", "t").kind, Kind::kClaimed);
    ASSERT_TRUE(Run(store.Record(key, "t", 0, "0:")).ok());
    ASSERT_TRUE(Run(store.Finish(key, "t", ReplyOf(5000))).ok()) << key;
    now += std::chrono::seconds(1);
  }
  for (int i = kKeys - 10; i < kKeys; ++i) {
    EXPECT_EQ(Claim(store, "done-" + std::to_string(i), "d", "t9").kind, Kind::kReplay) << i;
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Claim(store, "done-" + std::to_string(i), "d", "t9").kind, Kind::kClaimed) << i;
  }
}

// The budget is what the keys take from the allocator, not an estimate
// below it.
TEST_F(MemoryStore, TheBudgetBoundsTheMemoryTaken) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#endif
  constexpr std::uint64_t kBudget = 1 << 20;
  const std::string digest(64, 'f');
  const std::size_t before = mallinfo2().uordblks;
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(600), kBudget, clock);
  mail::IdempotencyStore& store = *keys;
  for (int i = 0; i < 10000; ++i) {
    std::string key = "order-" + std::to_string(i) + std::string(34, 'k');
    std::string token = "0123456789abcdef0123456789abcdef" + std::to_string(i % 10);
    ASSERT_EQ(Claim(store, key, digest, token).kind, Kind::kClaimed);
    ASSERT_TRUE(Run(store.Record(key, token, 0, "1:error: " + std::string(40, 'e'))).ok());
    ASSERT_TRUE(Run(store.Finish(key, token, ReplyOf(300))).ok());
  }
  const std::size_t taken = mallinfo2().uordblks - before;
  EXPECT_LE(taken, kBudget + kBudget / 20) << taken;
  EXPECT_GE(taken, kBudget / 2) << taken;  // the budget was used, not the bound missed
}

// Threads that claim, record and finish keys of their own in a store too
// small for them all: a running key is never lost under its holder.
TEST(MemoryStoreThreads, NoHolderLosesItsLease) {
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(600), 64 << 10);
  std::atomic<int> lost{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(t) + "-" + std::to_string(i);
        std::string token = "token-" + key + std::string(20, 'x');
        mail::KeyClaim claim =
            RunOn(io, keys->Claim(key, "digest", token, mail::kLeaseTime)).value();
        if (claim.kind != mail::KeyClaim::Kind::kClaimed) continue;
        for (std::size_t m = 0; m < 4; ++m) {
          platform::Error e = RunOn(io, keys->Record(key, token, m, "0:" + std::string(100, 'm')));
          if (e.text() == "lease lost") ++lost;
        }
        platform::Error e = RunOn(io, keys->Finish(key, token, ReplyOf(1000 + 100 * t)));
        if (e.text() == "lease lost") ++lost;
        if (e.ok()) ++finished;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(finished.load(), 0);
}

}  // namespace
