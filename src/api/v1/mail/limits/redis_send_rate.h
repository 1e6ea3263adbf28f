// RedisSendRate: the send rate as one limit for every replica, kept in Redis.
//
// The same sliding window as SlidingWindowRate (at most `mails` starts of
// an account in any `window`), counted in a sorted set of start times per
// account ("mailnotify:rate:ACCOUNT"). A turn is one EVALSHA round trip: a
// Lua script trims the starts older than the window, counts the rest and,
// when there is room, adds this start, all in one step on the server and on
// the server's clock (TIME), so the replicas' clocks do not matter. With
// no room, the script answers how long until the oldest start leaves the
// window, and the mail waits that long (at most until its deadline) before
// it asks again.
//
// If Redis cannot be reached, the mail waits for it as it waits for a turn,
// asking again every 250 ms; at its deadline it fails with the last
// failure's text ("redis redis://127.0.0.1:6379/0: dial tcp …: connection
// refused"), or "no turn within Ns" when Redis answered but gave no turn.
// Pause holds back the account's turns in this process only.
//
// Waiters on different replicas are served in the order their asks reach
// the server after each wait, not strictly first come, first served.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/v1/mail/limits/send_rate.h"
#include "platform/redis/client.h"
#include "platform/tokens/lease_tokens.h"

namespace mail {

class RedisSendRate final : public SendRate {
 public:
  struct Options {
    std::size_t mails = 1;  // at least 1
    std::chrono::milliseconds window{1000};
    std::chrono::seconds max_wait{120};  // named in the failure text
  };

  RedisSendRate(std::shared_ptr<platform::redis::Client> client, Options options);

  boost::asio::awaitable<platform::Error> Take(std::string account,
                                               Clock::time_point deadline) override;
  void Pause(const std::string& account, Clock::time_point until) override;

 private:
  Clock::time_point PausedUntil(const std::string& account);

  std::shared_ptr<platform::redis::Client> client_;
  const Options options_;
  platform::LeaseTokens members_;  // each start's member of the sorted set
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> pauses_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_
