// Check: how a fuzz target states what the code under test promises
// beyond what the sanitizers catch. A broken promise aborts, which
// libFuzzer reports as a crash with the input that caused it.
#ifndef MAILNOTIFY_TESTS_FUZZ_CHECK_H_
#define MAILNOTIFY_TESTS_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz

#endif  // MAILNOTIFY_TESTS_FUZZ_CHECK_H_
