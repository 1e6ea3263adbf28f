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
// An account's record grows with its starts (about 250 bytes with one,
// and one time point more per start kept) and is forgotten once it has had no
// start for a window, no waiter and no pause (AccountTable). At most
// `max_accounts` accounts are kept at once; past that, a mail of an account
// not kept fails at once with "more than N relay accounts in use" and
// counts no start, and a pause of such an account is dropped (the mail's
// own retry delay still holds).
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/v1/mail/limits/account_table.h"
#include "api/v1/mail/limits/send_rate.h"
#include "api/v1/mail/limits/turn_queue.h"

namespace mail {

class SlidingWindowRate final : public SendRate {
 public:
  struct Options {
    std::size_t mails = 1;  // at least 1
    Clock::duration window = std::chrono::seconds(1);
    std::chrono::seconds max_wait = std::chrono::seconds(120);  // named in the failure text
    std::size_t max_accounts = 100000;  // at least 1
  };

  explicit SlidingWindowRate(Options options);
  ~SlidingWindowRate() override;

  boost::asio::awaitable<platform::Error> Take(std::string account,
                                               Clock::time_point deadline) override;
  void Pause(const std::string& account, Clock::time_point until) override;

  // Accounts with state kept; for tests.
  std::size_t accounts() const;

 private:
  struct Window {
    TurnQueue queue;
    Clock::time_point paused_until;
    // The last `mails` starts, oldest first until there are `mails`, then a
    // ring whose oldest is at `oldest`. Grows with the starts.
    std::vector<Clock::time_point> starts;
    std::size_t oldest = 0;
  };
  using Account = AccountTable<Window>::Entry;
  // What a waiter does next: start (no error), fail (the error), or sleep
  // until `until` and look again.
  struct Step {
    bool wait = false;
    Clock::time_point until;
    platform::Error error;
  };

  // With mutex_ held, all of them.
  bool Eligible(const Window& w, Clock::time_point now) const;
  void Record(Account& a, Clock::time_point now);
  Step Next(Account& a, const TurnQueue::Waiter& w, Clock::time_point deadline, Clock::time_point now);

  // Take's steps, each under mutex_ and without a co_await.
  Step Arrive(const std::string& key, const std::shared_ptr<TurnQueue::Waiter>& w,
              Clock::time_point deadline, Account*& account);
  Step Look(Account& a, const TurnQueue::Waiter& w, Clock::time_point deadline);

  Options options_;
  mutable std::mutex mutex_;
  AccountTable<Window> accounts_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_SLIDING_WINDOW_RATE_H_
