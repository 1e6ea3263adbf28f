// A library to load into the service with LD_PRELOAD for bench/allocators.py:
// a thread that gives glibc's free memory back to the system once a second
// (malloc_trim), to measure what trimming would save and cost without a
// change to the service. Not part of the service.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

namespace {

void* Trim(void*) {
  for (;;) {
    ::sleep(1);
    ::malloc_trim(0);
  }
  return nullptr;
}

__attribute__((constructor)) void Start() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, Trim, nullptr) == 0) ::pthread_detach(thread);
}

}  // namespace
