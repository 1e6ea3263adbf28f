#include "api/v1/mail/queue/backoff.h"

#include <algorithm>

namespace mail::queue {

std::chrono::milliseconds Backoff(const BackoffRules& rules, std::uint32_t n, double jitter) {
  // Past the cap the doubling stops, so no count of attempts overflows.
  double wait = static_cast<double>(rules.first.count());
  const double most = static_cast<double>(rules.most.count());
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

}  // namespace mail::queue
