#include "platform/memory/trimmer.h"

#include <malloc.h>
#include <pthread.h>

#include <system_error>
#include <utility>

namespace platform::memory {

bool ReleaseFreeMemory() { return ::malloc_trim(0) != 0; }

Trimmer::Trimmer(std::chrono::milliseconds interval, std::function<void()> trim)
    : interval_(interval), trim_(std::move(trim)) {}

Trimmer::~Trimmer() { Stop(); }

void Trimmer::Start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
    // Named, so that its share shows in top -H and in /proc/PID/task.
    ::pthread_setname_np(thread_.native_handle(), "memory-trim");
  } catch (const std::system_error&) {
  }
}

void Trimmer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Trimmer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Not under the lock: a Stop during a slow trim waits for it only.
    lock.unlock();
    trim_();
    lock.lock();
  }
}

}  // namespace platform::memory
