// StopSignals: SIGTERM, SIGINT and SIGHUP, taken on a thread of their own.
//
// Constructing one blocks the three signals in the calling thread, so every
// thread started afterwards inherits the block and none of them meets a
// signal's default effect before the service has had its say. A signal that
// was ignored at start (nohup's SIGHUP, a background job's SIGINT) stays
// ignored and is not watched.
//
// Watch starts the watching thread: the first signal calls `first` on it;
// any later one ends the process at once by its own default effect. Unwatch
// stops the thread. Destruction stops it too and unblocks the signals, so
// one still pending then has its default effect, as it would have had
// without this object.
#ifndef MAILNOTIFY_API_STOP_SIGNALS_H_
#define MAILNOTIFY_API_STOP_SIGNALS_H_

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace api {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts watching; once only. When the thread cannot be set up, the
  // signals are unblocked and keep their default effect.
  void Watch(std::function<void(int signal)> first);
  // Stops watching, after a call of `first` in progress has returned.
  void Unwatch();
  // The first signal taken, or 0. Exact once Unwatch has returned.
  int received() const { return received_; }

  // Ends the process as `signal` does by default (the default disposition
  // restored, the signal unblocked in this thread and raised), so that a
  // supervisor sees the same status as without a handler.
  [[noreturn]] static void Die(int signal);

  // "SIGTERM", "SIGINT" or "SIGHUP" ("signal" for any other).
  static const char* Name(int signal);

 private:
  void Run(std::function<void(int)> first);

  sigset_t watched_;   // the signals taken here (not ignored at start)
  sigset_t previous_;  // the calling thread's mask before
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<int> received_{0};
};

}  // namespace api

#endif  // MAILNOTIFY_API_STOP_SIGNALS_H_
