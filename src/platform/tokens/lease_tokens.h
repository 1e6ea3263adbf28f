// LeaseTokens: names that no other process and no earlier call has given
// out, for what a caller must tell apart from everyone else's: the lease
// on an idempotency key, a start in a shared send-rate window.
//
// A token is 32 hex digits: a random half drawn once (OpenSSL's generator)
// makes it unique across processes, a counter within one; so it is cheap
// enough for every request to take one. Thread-safe.
#ifndef MAILNOTIFY_PLATFORM_TOKENS_LEASE_TOKENS_H_
#define MAILNOTIFY_PLATFORM_TOKENS_LEASE_TOKENS_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

class LeaseTokens {
 public:
  LeaseTokens();
  // Empty when no random bytes could be had at construction.
  std::string Next();

 private:
  std::string prefix_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace platform

#endif  // MAILNOTIFY_PLATFORM_TOKENS_LEASE_TOKENS_H_
