#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing stderr
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Timestamp(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Write(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  // The clock is read under the lock so that lines come out in time order;
  // the stamp is formatted once a second, since localtime_r is not cheap and
  // every request logs.
  std::lock_guard<std::mutex> lock(Mutex());
  static long long stamped_second = -1;
  static std::string stamp;
  long long now = static_cast<long long>(std::time(nullptr));
  if (now != stamped_second) {
    stamp = Timestamp(now);
    stamped_second = now;
  }
  line.append(stamp);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  if (Sink()) {
    Sink()(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace platform::log
