// SendRate: how fast mails may start towards one relay account.
//
// A relay account is a server, a port and a user (AccountKey); every mail
// for it asks for a turn once its session is ready, right before its MAIL
// goes out, and a retry asks again. Take completes when the mail may start, having counted that
// start, or fails when no turn came by `deadline`; the failure's text is
// what follows "send rate limit: " in the mail's outcome, such as "no turn
// within 120s". Waiters of one account get their turns first come, first
// served. Pause holds back every turn of an account until a time point
// (a relay that said it is throttling), never shortening an earlier pause.
//
// An implementation is shared by every serving thread: Take and Pause may
// be called from any thread running an io_context, concurrently; Take
// resumes on the caller's executor. A Take whose task is destroyed while
// it waits leaves the queue without a turn.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_SEND_RATE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_SEND_RATE_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mail {

class SendRate {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~SendRate() = default;

  // One start for `account` (an AccountKey) once the limit allows it.
  virtual boost::asio::awaitable<platform::Error> Take(std::string account,
                                                       Clock::time_point deadline) = 0;

  // No turn of `account` starts before `until`.
  virtual void Pause(const std::string& account, Clock::time_point until) = 0;
};

// The key of a relay account: its parts length-prefixed, so no two
// accounts share one ("9:mail.test:2:25:3:ann").
std::string AccountKey(std::string_view server, std::uint32_t port, std::string_view user);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_SEND_RATE_H_
