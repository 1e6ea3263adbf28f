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
// In front of the script, each account's mails wait in one queue of this
// process (TurnQueue), first come, first served: only the first of them
// asks Redis, so an account costs one round trip at a time per replica
// however many mails wait, and a mail that comes later never gets a turn
// before one that waited longer. When the first gets its turn the next
// asks at once; when it gets none, it waits as long as the script said.
//
// If Redis cannot be reached, the first waits for it as for a turn, asking
// again every 250 ms; at its deadline a mail fails with the latest
// failure's text ("redis redis://127.0.0.1:6379/0: dial tcp …: connection
// refused"), or "no turn within Ns" when Redis answered but gave no turn.
// Pause holds back the account's turns in this process only.
//
// The accounts this process keeps state for are bounded as in
// SlidingWindowRate (AccountTable): at most `max_accounts`, each forgotten
// once unused for a window; past that a new account's mail fails at once
// with "more than N relay accounts in use" and asks Redis nothing. Since
// Redis keeps an account's starts for a window too, this also bounds what
// one replica can make Redis hold.
//
// Waiters on different replicas are served in the order their asks reach
// the server after each wait, not strictly first come, first served.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_

#include <memory>
#include <mutex>
#include <string>

#include "api/v1/mail/limits/account_table.h"
#include "api/v1/mail/limits/send_rate.h"
#include "api/v1/mail/limits/turn_queue.h"
#include "platform/redis/client.h"
#include "platform/tokens/lease_tokens.h"

namespace mail {

class RedisSendRate final : public SendRate {
 public:
  struct Options {
    std::size_t mails = 1;  // at least 1
    std::chrono::milliseconds window{1000};
    std::chrono::seconds max_wait{120};  // named in the failure text
    std::size_t max_accounts = 100000;  // at least 1
  };

  RedisSendRate(std::shared_ptr<platform::redis::Client> client, Options options);

  boost::asio::awaitable<platform::Error> Take(std::string account,
                                               Clock::time_point deadline) override;
  void Pause(const std::string& account, Clock::time_point until) override;

 private:
  struct Turns {
    TurnQueue queue;
    Clock::time_point paused_until;
    Clock::time_point next_ask;  // no sooner: Redis said there is no room before
    platform::Error last;        // what a waiter that runs out of time says
  };
  using Account = AccountTable<Turns>::Entry;
  // What a waiter does next: start (no error), fail (the error), ask Redis,
  // or sleep until `until` and look again.
  struct Step {
    enum class What { kDone, kAsk, kWait } what = What::kDone;
    Clock::time_point until;
    platform::Error error;
  };

  // Take's steps, each under mutex_ and without a co_await.
  Step Arrive(const std::string& key, const std::shared_ptr<TurnQueue::Waiter>& w,
              Clock::time_point deadline, Account*& account);
  Step Look(Account& a, const TurnQueue::Waiter& w, Clock::time_point deadline, bool asked);
  Step Answered(Account& a, const TurnQueue::Waiter& w, Clock::time_point deadline,
                const platform::Result<platform::redis::Reply>& reply);
  // With mutex_ held.
  Step Next(Account& a, const TurnQueue::Waiter& w, Clock::time_point deadline, bool asked,
            Clock::time_point now);

  std::shared_ptr<platform::redis::Client> client_;
  const Options options_;
  const std::string mails_;   // the script's arguments
  const std::string window_;
  platform::LeaseTokens members_;  // each start's member of the sorted set
  std::mutex mutex_;
  AccountTable<Turns> accounts_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_REDIS_SEND_RATE_H_
