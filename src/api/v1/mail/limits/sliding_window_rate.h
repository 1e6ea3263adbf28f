// SlidingWindowRate: the send rate kept in this process, for every thread.
//
// At most `mails` mails of one account start in any `seconds`-long window:
// a mail may start once the `mails`-th start before it is at least
// `seconds` old. Each account keeps a ring of its last `mails` start
// times, so the bound holds in every window, not only in aligned ones (a
// token bucket would let 2 x mails - 1 through in one window). A mail that
// gets no turn by its deadline fails with "no turn within Ns", N being
// `max_wait`, and counts no start.
//
// Accounts without starts in the last window and without waiters are
// forgotten, so the state stays as large as the accounts in use.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/v1/mail/limits/send_rate.h"

namespace mail {

class SlidingWindowRate final : public SendRate {
 public:
  struct Options {
    std::size_t mails = 1;  // at least 1
    Clock::duration window = std::chrono::seconds(1);
    std::chrono::seconds max_wait = std::chrono::seconds(120);  // named in the failure text
  };

  explicit SlidingWindowRate(Options options);
  ~SlidingWindowRate() override;

  boost::asio::awaitable<platform::Error> Take(std::string account,
                                               Clock::time_point deadline) override;
  void Pause(const std::string& account, Clock::time_point until) override;

  // Accounts with state kept; for tests.
  std::size_t accounts() const;

  struct Account;

 private:
  Account& AccountOf(const std::string& key);  // with mutex_ held
  // Drops `a` when it has no waiters, no pause and no start in the last
  // window; with mutex_ held.
  void Forget(Account& a, Clock::time_point now);

  Options options_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Account>> accounts_;
  std::size_t sweep_at_ = 64;  // the number of accounts that sweeps the unused
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_
