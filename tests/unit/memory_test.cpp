#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/trimmer.h"

namespace {

using platform::memory::ReleaseFreeMemory;
using platform::memory::Trimmer;

long ResidentKib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What a burst leaves behind: a thread's arena filled with small blocks,
// all freed but the last, which keeps the arena's top in use so that free
// alone returns nothing to the system.
TEST(ReleaseFreeMemory, GivesBackWhatABurstLeftBelowABlockInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
  constexpr int kBlocks = 32 * 1024;  // 32 MiB of 1 KiB blocks
  char* pin = nullptr;
  std::thread burst([&pin] {
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(new char[1024]);
      for (int j = 0; j < 1024; j += 256) blocks.back()[j] = 1;  // touch every page
    }
    pin = new char[1024];
    for (char* block : blocks) delete[] block;
  });
  burst.join();
  long held = ResidentKib();
  ReleaseFreeMemory();
  long after = ResidentKib();
  delete[] pin;
  EXPECT_LT(after, held - 16 * 1024) << "held " << held << " KiB, after the trim " << after;
}

TEST(Trimmer, TrimsUntilStoppedAndStopsAtOnce) {
  std::atomic<int> calls{0};
  {
    Trimmer trimmer(std::chrono::milliseconds(1), [&calls] { ++calls; });
    trimmer.Start();
    trimmer.Start();  // a second start is none
    while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    trimmer.Stop();
    int stopped = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), stopped) << "a trim after Stop returned";
    trimmer.Start();  // again after a stop
    while (calls.load() < stopped + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }  // destruction stops it
}

// A service stopping must not wait out the interval: Stop and destruction
// wake the thread. (An hour would hang the test, not slow it.)
TEST(Trimmer, StopDoesNotWaitForTheInterval) {
  std::atomic<int> calls{0};
  Trimmer trimmer(std::chrono::hours(1), [&calls] { ++calls; });
  trimmer.Stop();  // never started: nothing to stop
  trimmer.Start();
  trimmer.Stop();
  EXPECT_EQ(calls.load(), 0);
  Trimmer destroyed(std::chrono::hours(1), [&calls] { ++calls; });
  destroyed.Start();
}

}  // namespace
