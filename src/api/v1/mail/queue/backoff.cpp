/*
 * Works out from the attempt count when to try again: mails double their wait with jitter, webhook
 * events follow a fixed table, and both give no time once the lifetime rules out another try.
 */
#include "api/v1/mail/queue/backoff.h"

#include <algorithm>
#include <iterator>

namespace mail::queue {

std::chrono::milliseconds Backoff(const BackoffRules& rules, std::uint32_t n, double jitter) {
  // Past the cap the doubling stops, so no count of attempts overflows.
  double wait = static_cast<double>(rules.first.count());
  const double most = static_cast<double>(rules.most.count());
  // With the default rules, n = 3 doubles twice, 60000 to 240000 ms, and jitter 1.2 makes 288000;
  // n = 7 reaches 3840000, is cut to 3600000, and jitter 0.8 makes 2880000.
  for (std::uint32_t i = 1; i < n && wait < most; ++i) wait *= 2;
  // At the cap the jitter still spreads the mails, below it only.
  wait = std::min(std::min(wait, most) * jitter, most);
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait));
}

std::optional<std::int64_t> NextAttempt(const BackoffRules& rules, std::int64_t born, std::int64_t now,
                                        std::uint32_t n, double jitter) {
  const std::int64_t next = now + Backoff(rules, n, jitter).count();
  if (next > born + rules.lifetime.count()) return std::nullopt;
  return next;
}

std::optional<std::int64_t> NextWebhookTry(const WebhookRules& rules, std::int64_t created, std::int64_t now,
                                           std::uint32_t n) {
  static constexpr std::int64_t kTimesFirst[] = {1, 60, 360, 1440, 3600, 7200};
  constexpr std::uint32_t kSteps = std::size(kTimesFirst);
  const std::int64_t end = created + rules.lifetime.count();
  if (now >= end) return std::nullopt;
  // A count of 0 is read as 1, and 7 or more uses the last entry.
  const std::int64_t times = kTimesFirst[std::min(std::max(n, 1u), kSteps) - 1];
  const std::int64_t wait = std::min(rules.first.count() * times, rules.most.count());
  return std::min(now + wait, end);
}

}  // namespace mail::queue
