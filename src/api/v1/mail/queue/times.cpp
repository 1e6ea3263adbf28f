/*
 * Converts between RFC 3339 text and the milliseconds since the epoch that the queue works with.
 * ParseTime reads the fixed-position fields with Digits, then an optional fraction and the
 * required offset, and checks the date against the calendar. FormatTime goes the other way, in UTC
 * with three decimals.
 */
#include "api/v1/mail/queue/times.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace mail::queue {

namespace {

// Reads exactly n digits from `at`, with no sign or space allowed. On false, `out` may hold a
// partial number.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

platform::Result<std::int64_t> ParseTime(std::string_view s) {
  const platform::Error bad("must be an RFC 3339 time such as 2026-12-24T08:00:00Z");
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad;
  }
  std::size_t at = 19;
  std::int64_t ms = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t digits = 0;
    // Keeps three digits and drops the rest without rounding: .1239 gives 123. Shorter fractions
    // are padded below: .5 gives 500.
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits) {
      if (digits < 3) ms = ms * 10 + (s[at] - '0');
    }
    if (digits == 0) return bad;
    for (; digits < 3; ++digits) ms *= 10;
  }
  std::int64_t offset = 0;
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = (oh * 60 + om) * 60 * std::int64_t{1000};
    // Local time ahead of UTC is an earlier moment, so a plus is subtracted: 08:00+02:00 adds
    // -7200000 ms and gives 06:00Z.
    if (s[at] == '+') offset = -offset;
    at += 6;
  } else {
    return bad;  // a time without its offset names no moment
  }
  if (at != s.size()) return bad;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A leap second is accepted but counted as second 59, as epoch time has no place for it.
  tm.tm_sec = second == 60 ? 59 : second;
  const std::time_t t = ::timegm(&tm);
  // timegm normalises 31 February into March: such a date is no date.
  std::tm back{};
  ::gmtime_r(&t, &back);
  // For 31 February 2026 the day comes back as 3, not 31.
  if (back.tm_mday != day) return bad;
  return static_cast<std::int64_t>(t) * 1000 + ms + offset;
}

std::string FormatTime(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace mail::queue
