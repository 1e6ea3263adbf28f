// The IdempotencyStore of one replica: keys in this process's memory.
//
// Bounded by one budget for the whole store: every key costs what its
// strings, recorded outcomes, reply and table nodes take from the
// allocator. Past the budget the keys whose request has finished go,
// oldest reply first; the key of a running request is never dropped, since
// its request and a concurrent retry rely on it. So when nothing finished
// is left to drop, a new key is refused (KeyClaim::Kind::kFull), and a
// Record or Finish that does not fit fails ("idempotency store full"),
// leaving the key as it was. Keys past their keep time go as they are met.
//
// The keys are spread over tables with a mutex each, so that the serving
// threads seldom wait for each other; no call waits for anything but
// those mutexes, and none holds two at once.
#ifndef MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/v1/mail/idempotency/idempotency_store.h"

namespace mail {

// `budget` in bytes; `now` is the clock (tests give their own).
std::shared_ptr<IdempotencyStore> NewMemoryIdempotencyStore(
    std::chrono::seconds keep, std::uint64_t budget,
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_
