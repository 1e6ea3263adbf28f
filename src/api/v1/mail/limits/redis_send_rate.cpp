#include "api/v1/mail/limits/redis_send_rate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <utility>


namespace mail {
namespace {

constexpr std::string_view kPrefix = "mailnotify:rate:";
constexpr std::chrono::milliseconds kUnreachableWait{250};

// KEYS[1] the account's starts; ARGV mails, window ms, a member unique to
// this start. 0: the start is counted; N > 0: no room for N ms more.
const platform::redis::Script kTake(R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local window = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', string.format('%.0f', now - window))
if redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[1]) then
  redis.call('ZADD', KEYS[1], string.format('%.0f', now), ARGV[3])
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 0
end
local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
return math.max(1, tonumber(oldest[2]) + window - now)
)lua");

}  // namespace

RedisSendRate::RedisSendRate(std::shared_ptr<platform::redis::Client> client, Options options)
    : client_(std::move(client)), options_(options) {}

void RedisSendRate::Pause(const std::string& account, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  Clock::time_point& at = pauses_[account];
  at = std::max(at, until);
}

SendRate::Clock::time_point RedisSendRate::PausedUntil(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = pauses_.find(account);
  if (it == pauses_.end()) return Clock::time_point();
  if (it->second <= Clock::now()) {
    pauses_.erase(it);
    return Clock::time_point();
  }
  return it->second;
}

boost::asio::awaitable<platform::Error> RedisSendRate::Take(std::string account,
                                                            Clock::time_point deadline) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string key = std::string(kPrefix) + account;
  const std::string mails = std::to_string(options_.mails);
  const std::string window = std::to_string(options_.window.count());
  platform::Error last = platform::Error(fmt::format("no turn within {}s", options_.max_wait.count()));
  for (;;) {
    Clock::time_point wake = PausedUntil(account);
    if (wake == Clock::time_point()) {
      std::vector<std::string> keys = {key};
      std::vector<std::string> args = {mails, window, members_.Next()};
      platform::Result<platform::redis::Reply> reply =
          co_await client_->Eval(kTake, std::move(keys), std::move(args));
      if (reply.ok() && reply->type == platform::redis::Reply::Type::kInteger) {
        if (reply->integer == 0) co_return platform::Error();
        wake = Clock::now() + std::chrono::milliseconds(reply->integer);
        last = platform::Error(fmt::format("no turn within {}s", options_.max_wait.count()));
      } else {
        last = reply.ok() ? platform::Error(reply->is_error() ? reply->str : "unexpected reply from redis")
                          : reply.error();
        wake = Clock::now() + kUnreachableWait;
      }
    }
    if (Clock::now() >= deadline) co_return last;
    timer.expires_at(std::min(wake, deadline));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace mail
