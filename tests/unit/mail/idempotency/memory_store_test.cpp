// The in-memory idempotency store: claims, leases, replays and its budget.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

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
  auto keys = mail::NewMemoryIdempotencyStore(std::chrono::seconds(60), 4000, clock, /*shards=*/1);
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

}  // namespace
