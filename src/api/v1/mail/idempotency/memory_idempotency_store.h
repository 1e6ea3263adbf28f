// The IdempotencyStore of one replica: keys in this process's memory.
//
// Bounded: the bytes of every key, digest, recorded outcome and reply are
// counted, and past `budget` the oldest keys go first (by claim), those
// still leased last of all: a running request's key is dropped only when
// nothing else is left to drop. Keys past their keep time go on the next
// claim. The keys are spread by their hash over `shards` tables, each with
// its own mutex and an equal part of the budget, so that the serving
// threads seldom wait for each other; "oldest first" holds within a table.
// No call waits for anything but its table's mutex.
#ifndef MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "api/v1/mail/idempotency/idempotency_store.h"

namespace mail {

// `now` is the clock (tests give their own).
std::shared_ptr<IdempotencyStore> NewMemoryIdempotencyStore(
    std::chrono::seconds keep, std::uint64_t budget,
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now,
    std::size_t shards = 16);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_
