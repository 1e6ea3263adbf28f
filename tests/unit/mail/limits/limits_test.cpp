// The send rate's sliding window and queue.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

TEST(AccountKey, PartsCannotRunTogether) {
  EXPECT_NE(mail::AccountKey("a", 25, "b:c"), mail::AccountKey("a", 25, "b"));
  EXPECT_NE(mail::AccountKey("ab", 25, "c"), mail::AccountKey("a", 25, "bc"));
  EXPECT_NE(mail::AccountKey("a", 25, "b"), mail::AccountKey("a", 465, "b"));
}

}  // namespace
