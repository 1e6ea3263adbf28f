// Times of the queue: RFC 3339 text to milliseconds since the epoch and
// back, and the wall clock in milliseconds.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_TIMES_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_TIMES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mail::queue {

// "2026-12-24T08:00:00Z", with an optional fraction and a "Z" or "+HH:MM" /
// "-HH:MM" offset ("T" and "Z" in either case).
platform::Result<std::int64_t> ParseTime(std::string_view text);

// "2026-12-24T08:00:00.000Z" (UTC, milliseconds).
std::string FormatTime(std::int64_t ms);

std::int64_t NowMs();

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_TIMES_H_
