// When a deferred mail is tried again, and when it is given up.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_BACKOFF_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_BACKOFF_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace mail::queue {

struct BackoffRules {
  std::chrono::milliseconds first{60000};     // the wait after the first attempt
  std::chrono::milliseconds most{3600000};    // no wait is longer
  std::chrono::milliseconds lifetime{86400000};  // no attempt starts later after the mail became due
};

// The wait after attempt `n` (from 1): first x 2^(n-1), times `jitter`
// (drawn by the caller from [0.8, 1.2]), at most `most`.
std::chrono::milliseconds Backoff(const BackoffRules& rules, std::uint32_t n, double jitter);

// When attempt n + 1 is to start, for a mail due since `born` whose attempt
// `n` ended at `now` (ms since the epoch); none when that would be past its
// lifetime, and the mail is to be given up.
std::optional<std::int64_t> NextAttempt(const BackoffRules& rules, std::int64_t born, std::int64_t now,
                                        std::uint32_t n, double jitter);

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_BACKOFF_H_
