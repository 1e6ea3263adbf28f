/*
 * Blocks the stop signals and reads them from a signalfd on a thread of its own, which passes the
 * first to a callback and lets a second end the process. New threads inherit the signal mask, so
 * the object has to be built before other threads start.
 */
#include "api/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

namespace api {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&watched_);
  for (int signal : kStopSignals) {
    struct sigaction current {};
    // A signal ignored from the start, as SIGHUP is under nohup, stays ignored.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched_, signal);
  }
  ::pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
}

StopSignals::~StopSignals() {
  Unwatch();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StopSignals::Watch(std::function<void(int)> first) {
  // Once the signalfd exists, a further call does nothing, even after Unwatch.
  if (thread_.joinable() || signal_fd_ >= 0) return;
  signal_fd_ = ::signalfd(-1, &watched_, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ >= 0 && wake_fd_ >= 0) {
    try {
      thread_ = std::thread([this, first = std::move(first)]() mutable { Run(std::move(first)); });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the signals keep their default effect.
    }
  }
  ::pthread_sigmask(SIG_UNBLOCK, &watched_, nullptr);
}

// Must not be called from the callback, which runs on the very thread joined here.
void StopSignals::Unwatch() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void StopSignals::Run(std::function<void(int)> first) {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal, so a wake-up wins when both are ready.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    int signal = static_cast<int>(info.ssi_signo);
    // The callback runs on this thread, so a second signal is acted on only after it returns.
    if (received_ != 0) Die(signal);
    received_ = signal;
    first(signal);
  }
}

// Raising the signal with its default effect restored lets the parent see a death by that signal,
// not an ordinary exit.
void StopSignals::Die(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached: the default effect of a stop signal ends the process.
  std::_Exit(128 + signal);
}

const char* StopSignals::Name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace api
