// When a deferred mail is tried again, and when it is given up; the same
// for a webhook event.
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

// A webhook event's tries: after try 1 the wait is `first`, then 60, 360,
// 1440, 3600 and 7200 times it (5 s, 5 min, 30 min, 2 h, 5 h, 10 h by
// default), each at most `most`, the last repeated; no try after
// `lifetime` from the event, but one at its end when the next wait would
// pass it.
struct WebhookRules {
  std::chrono::milliseconds first{5000};
  std::chrono::milliseconds most{36000000};
  std::chrono::milliseconds lifetime{86400000};
};

// When try n + 1 is to start, for an event made at `created` whose try `n`
// (from 1) ended at `now`; none when the event is to be given up.
std::optional<std::int64_t> NextWebhookTry(const WebhookRules& rules, std::int64_t created, std::int64_t now,
                                           std::uint32_t n);

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_BACKOFF_H_
