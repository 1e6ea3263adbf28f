// The process-wide logger.
//
// Every message becomes one line on the standard error stream:
//   "YYYY/MM/DD HH:MM:SS message"   (local time, 24-hour clock)
// A message that does not end in a line feed gets one; a message that
// already ends in one gets none (so "text \n" keeps its trailing blank).
// Lines are written whole and in the order they were logged, so lines from
// concurrent tasks never mix; a thread logging while another writes leaves
// its line to that writer, which writes everything queued before its own
// Write returns. There are no levels.
//
// Formats use fmt's syntax: Printf("listening {} ...\n", addr).
// Println joins its operands' texts with exactly one blank.
#ifndef MAILNOTIFY_PLATFORM_LOG_LOG_H_
#define MAILNOTIFY_PLATFORM_LOG_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

// Writes one message as described above.
void Write(std::string_view message);
// The same for the message made of the three parts, which are not joined
// first: a long middle part (a request body) is written from where it
// stands.
void Write(std::string_view prefix, std::string_view message, std::string_view suffix);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Println(const Args&... operands) {
  std::string line;
  ((line.append(line.empty() ? "" : " "), fmt::format_to(std::back_inserter(line), "{}", operands)), ...);
  Write(line);
}

// Replaces where finished lines go (the standard error stream by default).
// For tests; pass nullptr to go back to the standard error stream.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

// Formats `seconds` since the epoch as "YYYY/MM/DD HH:MM:SS" in local time.
std::string Timestamp(long long seconds);

}  // namespace platform::log

#endif  // MAILNOTIFY_PLATFORM_LOG_LOG_H_
