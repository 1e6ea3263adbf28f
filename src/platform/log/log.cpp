#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

// Lines wait here in order until one thread writes them. A thread that logs
// while another is writing appends its line and goes on: the writing
// thread takes it with its next write(2). So a slow standard error stream
// holds up one thread, not all, and a busy one gets few large writes
// instead of one per line. Past kPendingLimit bytes a logging thread waits
// for the writer, so a stream that cannot keep up slows logging down
// instead of growing memory.
constexpr std::size_t kPendingLimit = 1 << 20;
// A buffer that grew past this for a long line is given back after it.
constexpr std::size_t kKeptCapacity = 64 * 1024;

struct Shared {
  std::mutex mutex;
  std::condition_variable drained;
  std::string pending;   // whole lines, not yet written
  std::string writing;   // the batch being written, outside the lock
  bool writer = false;   // a thread is writing and will write what follows
  long long stamped_second = -1;
  std::string stamp;
  std::function<void(std::string_view)> sink;
};

Shared& State() {
  static Shared shared;
  return shared;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing stderr
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Release(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// Writes what is pending, then gives up the writer's part; called by the
// writer, with the lock held.
void DrainAsWriter(Shared& s, std::unique_lock<std::mutex>& lock) {
  while (!s.pending.empty()) {
    s.writing.swap(s.pending);
    lock.unlock();
    WriteAll(STDERR_FILENO, s.writing);
    Release(s.writing);
    lock.lock();
    s.drained.notify_all();
  }
  s.writer = false;
  s.drained.notify_all();
}

}  // namespace

std::string Timestamp(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Write(std::string_view message) { Write(std::string_view(), message, std::string_view()); }

void Write(std::string_view prefix, std::string_view message, std::string_view suffix) {
  Shared& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.drained.wait(lock, [&s] { return s.pending.size() < kPendingLimit; });
  // The clock is read under the lock so that lines come out in time order;
  // the stamp is formatted once a second, since localtime_r is not cheap and
  // every request logs.
  long long now = static_cast<long long>(std::time(nullptr));
  if (now != s.stamped_second) {
    s.stamp = Timestamp(now);
    s.stamped_second = now;
  }
  const std::size_t size = prefix.size() + message.size() + suffix.size();
  // The last byte of the whole message, or 0 for none.
  const char last = !suffix.empty() ? suffix.back() : !message.empty() ? message.back()
                    : !prefix.empty() ? prefix.back() : '\0';
  if (!s.sink && size >= kPendingLimit) {
    // A long line (a large request body) is written from where it stands
    // rather than copied: once the writer has finished, this thread writes
    // it alone, so it stays whole and in order.
    s.drained.wait(lock, [&s] { return !s.writer; });
    s.writer = true;
    std::string head = s.stamp + ' ' + std::string(prefix);
    lock.unlock();
    WriteAll(STDERR_FILENO, head);
    WriteAll(STDERR_FILENO, message);
    WriteAll(STDERR_FILENO, suffix);
    if (last != '\n') WriteAll(STDERR_FILENO, "\n");
    lock.lock();
    DrainAsWriter(s, lock);
    return;
  }
  const std::size_t start = s.pending.size();
  s.pending.append(s.stamp);
  s.pending.push_back(' ');
  s.pending.append(prefix);
  s.pending.append(message);
  s.pending.append(suffix);
  if (last != '\n') s.pending.push_back('\n');
  if (s.sink) {
    s.sink(std::string_view(s.pending).substr(start));
    Release(s.pending);
    return;
  }
  if (s.writer) return;
  s.writer = true;
  DrainAsWriter(s, lock);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  Shared& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace platform::log
