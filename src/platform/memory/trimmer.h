// Trimmer: gives the allocator's free memory back to the system once every
// interval, so that a busy moment does not leave its high-water mark in the
// process for good.
//
// glibc's malloc gives the threads arenas of their own and, when memory is
// freed, returns it to the system only from the top of an arena; what is
// freed below a block still in use stays with the process. Under bursts of
// load each arena grows to the busiest moment it has met and stays there:
// RSS steps up and never comes back, though the heap in use does not grow.
// ReleaseFreeMemory (malloc_trim) gives back every whole free page of every
// arena.
//
// Start() starts a thread ("memory-trim") that calls the trim function once
// every `interval`; Stop() wakes it and returns once it has ended (destruction
// stops it too). Start after Stop starts it again. Neither is to be called
// from the trim function. The trim runs beside the serving threads, locking
// one arena at a time for as long as it takes to walk its free blocks.
#ifndef MAILNOTIFY_PLATFORM_MEMORY_TRIMMER_H_
#define MAILNOTIFY_PLATFORM_MEMORY_TRIMMER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::memory {

// Gives the allocator's whole free pages back to the system; whether any
// memory was returned.
bool ReleaseFreeMemory();

class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds interval = std::chrono::seconds(1),
                   std::function<void()> trim = [] { ReleaseFreeMemory(); });
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Starts the thread; does nothing when it runs already, or when no thread
  // can be had (memory then stays as the allocator keeps it).
  void Start();
  void Stop();

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  const std::function<void()> trim_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::memory

#endif  // MAILNOTIFY_PLATFORM_MEMORY_TRIMMER_H_
