// The send rate's sliding window and queue.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/v1/mail/limits/redis_send_rate.h"
#include "api/v1/mail/limits/sliding_window_rate.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using mail::SlidingWindowRate;
using std::chrono::milliseconds;

SlidingWindowRate::Options Limit(std::size_t mails, milliseconds window,
                                 std::chrono::seconds max_wait = std::chrono::seconds(60)) {
  SlidingWindowRate::Options o;
  o.mails = mails;
  o.window = window;
  o.max_wait = max_wait;
  return o;
}

// No `mails` + 1 starts ever fall within one window, however they are
// spread: the gap between a start and the `mails`-th after it. The times
// are read after Take returns, so a thread descheduled in between reads a
// start late; `slack` allows for that, far below the gaps of a limiter
// that lets a burst through (none) or counts fixed windows (some).
void ExpectWindowHeld(std::vector<Clock::time_point> starts, std::size_t mails, milliseconds window,
                      milliseconds slack) {
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 0; i + mails < starts.size(); ++i) {
    EXPECT_GE(starts[i + mails] - starts[i], window - slack) << "start " << i + mails;
  }
}

TEST(SlidingWindowRate, AtMostMailsInAnyWindowAcrossThreads) {
  const std::size_t mails = 4;
  const milliseconds window(400);
  SlidingWindowRate rate(Limit(mails, window));
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
          platform::Error e = co_await rate.Take(mail::AccountKey("relay.test", 25, "ann"),
                                                 Clock::now() + std::chrono::seconds(30));
          EXPECT_TRUE(e.ok()) << e.text();
          std::lock_guard lock(mutex);
          starts.push_back(Clock::now());
        }, asio::detached);
      }
      ioc.run();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(starts.size(), 16u);
  ExpectWindowHeld(starts, mails, window, milliseconds(150));
  // Another account has a window of its own.
  asio::io_context ioc;
  Clock::time_point other;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await rate.Take(mail::AccountKey("relay.test", 25, "bob"), Clock::now() + milliseconds(10));
    other = Clock::now();
  }, asio::detached);
  const Clock::time_point asked = Clock::now();
  ioc.run();
  EXPECT_LT(other - asked, window);
}

TEST(SlidingWindowRate, FirstComeFirstServedAndTheDeadline) {
  SlidingWindowRate rate(Limit(1, milliseconds(100), std::chrono::seconds(7)));
  const std::string key = mail::AccountKey("relay.test", 465, "ann");
  asio::io_context ioc;
  std::vector<int> order;
  std::vector<std::string> late;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      platform::Error e = co_await rate.Take(key, Clock::now() + std::chrono::seconds(30));
      if (e.ok()) order.push_back(i);
    }, asio::detached);
  }
  // Queued behind all five, with no time to wait: it fails, and counts no start.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    platform::Error e = co_await rate.Take(key, Clock::now() + milliseconds(50));
    late.push_back(e.text());
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(late, std::vector<std::string>{"no turn within 7s"});
}

TEST(SlidingWindowRate, PauseHoldsTurnsBackAndNeverShortens) {
  SlidingWindowRate rate(Limit(100, milliseconds(100)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  const Clock::time_point paused = Clock::now();
  rate.Pause(key, paused + milliseconds(300));
  rate.Pause(key, paused + milliseconds(100));  // an earlier end changes nothing
  asio::io_context ioc;
  Clock::time_point started;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    platform::Error e = co_await rate.Take(key, Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(e.ok());
    started = Clock::now();
  }, asio::detached);
  ioc.run();
  EXPECT_GE(started - paused, milliseconds(300));
}

TEST(SlidingWindowRate, WaiterDestroyedWithItsThreadLeavesTheQueue) {
  SlidingWindowRate rate(Limit(1, milliseconds(200)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  {
    asio::io_context ioc;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ioc, rate.Take(key, Clock::now() + std::chrono::seconds(30)), asio::detached);
    }
    ioc.run_for(milliseconds(20));  // the first has its turn, two wait
  }  // the waiting tasks go with their io_context
  asio::io_context ioc;
  bool ok = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    ok = (co_await rate.Take(key, Clock::now() + std::chrono::seconds(30))).ok();
  }, asio::detached);
  ioc.run();
  EXPECT_TRUE(ok);
}

TEST(SlidingWindowRate, UnusedAccountsAreForgotten) {
  SlidingWindowRate rate(Limit(5, milliseconds(1)));
  asio::io_context ioc;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      co_await rate.Take(mail::AccountKey("relay.test", 25, std::to_string(i)),
                         Clock::now() + std::chrono::seconds(1));
      if (i % 50 == 0) std::this_thread::sleep_for(milliseconds(2));
    }
  }, asio::detached);
  ioc.run();
  EXPECT_LT(rate.accounts(), 200u);
}

// The outcome of one Take run to its end on a thread of its own: "" for a turn.
std::string TakeOne(mail::SendRate& rate, const std::string& key, milliseconds wait) {
  asio::io_context ioc;
  std::string outcome = "pending";
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    outcome = (co_await rate.Take(key, Clock::now() + wait)).text();
  }, asio::detached);
  ioc.run();
  return outcome;
}

// A caller names the accounts, so they are capped: past the cap a new one
// fails at once and counts nothing, while those kept go on; once the kept
// ones have been unused for a window, new ones have room again.
TEST(SlidingWindowRate, AccountsPastTheCapFailAtOnce) {
  SlidingWindowRate::Options o = Limit(1, milliseconds(600));
  o.max_accounts = 2;
  SlidingWindowRate rate(o);
  const std::string a = mail::AccountKey("relay.test", 25, "a");
  const std::string b = mail::AccountKey("relay.test", 25, "b");
  const std::string c = mail::AccountKey("relay.test", 25, "c");
  const std::string full = "more than 2 relay accounts in use";
  EXPECT_EQ(TakeOne(rate, a, milliseconds(0)), "");
  EXPECT_EQ(TakeOne(rate, b, milliseconds(0)), "");
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(TakeOne(rate, c, std::chrono::seconds(10)), full);
  EXPECT_LT(Clock::now() - asked, milliseconds(100));
  rate.Pause(c, Clock::now() + std::chrono::seconds(10));  // dropped: no room for it
  // A kept account still waits for its turn as ever (some 600 ms).
  EXPECT_EQ(TakeOne(rate, a, std::chrono::seconds(10)), "");
  EXPECT_EQ(rate.accounts(), 2u);
  std::this_thread::sleep_for(milliseconds(200));  // b unused for a window, a not yet
  EXPECT_EQ(TakeOne(rate, c, milliseconds(0)), "");
  EXPECT_EQ(TakeOne(rate, b, milliseconds(0)), full);
  EXPECT_EQ(rate.accounts(), 2u);
}

// An account that is waited for or paused is kept past its window, so its
// waiters keep their queue and the pause holds.
TEST(SlidingWindowRate, AccountsInUseAreNotForgotten) {
  SlidingWindowRate::Options o = Limit(1, milliseconds(50));
  o.max_accounts = 2;
  SlidingWindowRate rate(o);
  const std::string a = mail::AccountKey("relay.test", 25, "a");
  const Clock::time_point paused = Clock::now();
  rate.Pause(a, paused + milliseconds(400));
  std::this_thread::sleep_for(milliseconds(100));
  // Others come and go meanwhile, each forgetting what is unused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TakeOne(rate, mail::AccountKey("relay.test", 25, std::to_string(i)), milliseconds(0)), "");
    std::this_thread::sleep_for(milliseconds(60));
  }
  EXPECT_EQ(TakeOne(rate, a, std::chrono::seconds(10)), "");
  EXPECT_GE(Clock::now() - paused, milliseconds(400));
}

// Redis as the shared send rate sees it: `room` turns to give, else "no
// room for `wait` ms"; or, with `down`, every call fails. Each call takes a
// short round trip, so overlapping asks show.
class FakeRedis final : public platform::redis::Client {
 public:
  asio::awaitable<platform::Result<platform::redis::Reply>> Command(
      std::vector<std::string> args) override {
    EXPECT_EQ(args.at(0), "EVALSHA");
    ++asks;
    const int now = ++at_once;
    for (int most = most_at_once; now > most && !most_at_once.compare_exchange_weak(most, now);) {
    }
    asio::steady_timer trip(co_await asio::this_coro::executor, milliseconds(2));
    co_await trip.async_wait(asio::use_awaitable);
    --at_once;
    if (down) co_return platform::Error("redis 127.0.0.1:6379: dial tcp: connection refused");
    platform::redis::Reply reply;
    reply.type = platform::redis::Reply::Type::kInteger;
    int left = room;
    while (left > 0 && !room.compare_exchange_weak(left, left - 1)) {
    }
    reply.integer = left > 0 ? 0 : wait.count();
    co_return reply;
  }

  std::atomic<int> room = 0;
  milliseconds wait{100};
  bool down = false;
  std::atomic<int> asks = 0, at_once = 0, most_at_once = 0;
};

mail::RedisSendRate::Options RedisLimit(std::chrono::seconds max_wait) {
  mail::RedisSendRate::Options o;
  o.mails = 1;
  o.window = milliseconds(100);
  o.max_wait = max_wait;
  return o;
}

// However many mails of an account wait, only the first asks Redis, one
// ask at a time, and they get their turns in the order they came.
TEST(RedisSendRate, OneAskAtATimeFirstComeFirstServed) {
  auto redis = std::make_shared<FakeRedis>();
  redis->room = 1;
  mail::RedisSendRate rate(redis, RedisLimit(std::chrono::seconds(30)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  asio::io_context ioc;
  std::vector<int> order;
  const int mails = 6;
  for (int i = 0; i < mails; ++i) {
    asio::co_spawn(ioc, [&, i]() -> asio::awaitable<void> {
      platform::Error e = co_await rate.Take(key, Clock::now() + std::chrono::seconds(30));
      EXPECT_TRUE(e.ok()) << e.text();
      order.push_back(i);
    }, asio::detached);
  }
  // Another replica's starts leave the window: a turn every 100 ms.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (order.size() < static_cast<std::size_t>(mails)) {
      t.expires_after(milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      redis->room = 1;
    }
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(redis->most_at_once, 1);
  // Each waiter asks when it leads and about once per wait after: not
  // every waiter at every turn.
  EXPECT_LE(redis->asks, 3 * mails);
}

// Waiters of one account on several threads: still one ask at a time,
// each wake crossing to the waiter's own thread.
TEST(RedisSendRate, OneAskAtATimeAcrossThreads) {
  auto redis = std::make_shared<FakeRedis>();
  redis->room = 12;
  mail::RedisSendRate rate(redis, RedisLimit(std::chrono::seconds(30)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  std::atomic<int> started = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
          platform::Error e = co_await rate.Take(key, Clock::now() + std::chrono::seconds(30));
          EXPECT_TRUE(e.ok()) << e.text();
          ++started;
        }, asio::detached);
      }
      ioc.run();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(started, 12);
  EXPECT_EQ(redis->asks, 12);
  EXPECT_EQ(redis->most_at_once, 1);
}

// A mail that came later never takes the turn of one that waits: the
// turn that frees up goes to the first, and the later one runs out of time.
TEST(RedisSendRate, ALaterMailDoesNotJumpTheQueue) {
  auto redis = std::make_shared<FakeRedis>();
  redis->wait = milliseconds(600);
  mail::RedisSendRate rate(redis, RedisLimit(std::chrono::seconds(1)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  asio::io_context ioc;
  std::string early = "pending", late = "pending";
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    early = (co_await rate.Take(key, Clock::now() + milliseconds(1500))).text();
  }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    redis->room = 1;  // a turn frees up while the early mail sleeps
    t.expires_after(milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    late = (co_await rate.Take(key, Clock::now() + milliseconds(700))).text();
  }, asio::detached);
  ioc.run();
  EXPECT_EQ(early, "");
  EXPECT_EQ(late, "no turn within 1s");
}

// While Redis is down the first asks every 250 ms for the whole queue, and
// every mail that runs out of time says why.
TEST(RedisSendRate, WhileRedisIsDownOneAsksAndEveryMailSaysWhy) {
  auto redis = std::make_shared<FakeRedis>();
  redis->down = true;
  mail::RedisSendRate rate(redis, RedisLimit(std::chrono::seconds(1)));
  const std::string key = mail::AccountKey("relay.test", 25, "ann");
  asio::io_context ioc;
  std::vector<std::string> failures;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      failures.push_back((co_await rate.Take(key, Clock::now() + milliseconds(600))).text());
    }, asio::detached);
  }
  ioc.run();
  EXPECT_EQ(failures, std::vector<std::string>(
                          4, "redis 127.0.0.1:6379: dial tcp: connection refused"));
  EXPECT_LE(redis->asks, 5);
  EXPECT_EQ(redis->most_at_once, 1);
}

// Past the cap a new account fails at once and Redis is not asked.
TEST(RedisSendRate, AccountsPastTheCapFailAtOnce) {
  auto redis = std::make_shared<FakeRedis>();
  redis->room = 10;
  mail::RedisSendRate::Options o = RedisLimit(std::chrono::seconds(1));
  o.max_accounts = 1;
  mail::RedisSendRate rate(redis, o);
  EXPECT_EQ(TakeOne(rate, mail::AccountKey("relay.test", 25, "a"), milliseconds(0)), "");
  EXPECT_EQ(TakeOne(rate, mail::AccountKey("relay.test", 25, "b"), milliseconds(0)),
            "more than 1 relay accounts in use");
  EXPECT_EQ(redis->asks, 1);
}

TEST(AccountKey, PartsCannotRunTogether) {
  EXPECT_NE(mail::AccountKey("a", 25, "b:c"), mail::AccountKey("a", 25, "b"));
  EXPECT_NE(mail::AccountKey("ab", 25, "c"), mail::AccountKey("a", 25, "bc"));
  EXPECT_NE(mail::AccountKey("a", 25, "b"), mail::AccountKey("a", 465, "b"));
}

}  // namespace
