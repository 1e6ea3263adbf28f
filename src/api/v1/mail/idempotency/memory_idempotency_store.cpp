#include "api/v1/mail/idempotency/memory_idempotency_store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace mail {
namespace {

using Clock = std::chrono::steady_clock;
using Duration = IdempotencyStore::Duration;

constexpr std::size_t kShards = 16;

// What the allocator takes for a request of `n` bytes: glibc's chunks
// carry an 8-byte header and come in steps of 16, at least 32.
constexpr std::uint64_t Block(std::uint64_t n) {
  return n == 0 ? 0 : std::max<std::uint64_t>(32, (n + 8 + 15) & ~std::uint64_t{15});
}

// A string's own block; a short one lives inside the string.
std::uint64_t Heap(const std::string& s) {
  static const std::size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? Block(s.capacity() + 1) : 0;
}

struct Entry;
using Slot = std::pair<const std::string, Entry>;
using Order = std::list<Slot*>;

struct Entry {
  std::string digest;
  std::string token;  // "" once finished
  Clock::time_point lease_until;
  Clock::time_point expires;
  std::optional<StoredReply> reply;
  std::map<std::size_t, std::string> mails;
  std::uint64_t bytes = 0;  // what the key costs, counted against the budget
  Order::iterator place;    // in its table's running or finished order

  // The key is kept at least as long as it is leased.
  void LeaseUntil(Clock::time_point until) {
    lease_until = until;
    if (expires < until) expires = until;
  }
};

using Table = std::unordered_map<std::string, Entry>;

// Per key besides its strings: its table node (link, key, entry, cached
// hash) and its order node; per recorded outcome, its tree node. The
// tables' bucket arrays are counted as they grow.
constexpr std::uint64_t kEntryBytes =
    Block(sizeof(void*) + sizeof(Slot) + sizeof(std::size_t)) + Block(3 * sizeof(void*));
constexpr std::uint64_t kMailBytes =
    Block(4 * sizeof(void*) + sizeof(std::pair<const std::size_t, std::string>));

// A table's bucket array; a table's first bucket lives inside it.
std::uint64_t BucketBytes(std::size_t buckets) {
  return buckets > 1 ? Block(buckets * sizeof(void*)) : 0;
}

std::uint64_t OutcomeBytes(const std::string& outcome) { return kMailBytes + Heap(outcome); }

// What finishing frees: the lease's token and the outcomes, which the
// reply replaces.
std::uint64_t RecordBytes(const Entry& entry) {
  std::uint64_t bytes = Heap(entry.token);
  for (const auto& [index, outcome] : entry.mails) bytes += OutcomeBytes(outcome);
  return bytes;
}

constexpr Clock::rep kNoneFinished = std::numeric_limits<Clock::rep>::max();

// One table; every member but `oldest` under mu.
struct Shard {
  std::mutex mu;
  Table entries;
  Order running;   // keys without a reply, by claim
  Order finished;  // keys with a reply, by reply: so by expiry too
  // The expiry of finished.front(), or kNoneFinished: read without the
  // mutex to find the store's oldest reply.
  std::atomic<Clock::rep> oldest{kNoneFinished};
};

platform::Error LeaseLost() { return platform::Error("lease lost"); }

platform::Error Full(std::string_view what) {
  return platform::Error("idempotency store full: no room for " + std::string(what));
}

// Each call does its work in a plain function that takes the mutexes it
// needs, one at a time: no lock guard lives in a coroutine, whose frame
// GCC 12 may tear down wrongly across a co_return.
class MemoryIdempotencyStore final : public IdempotencyStore {
 public:
  MemoryIdempotencyStore(std::chrono::seconds keep, std::uint64_t budget,
                         std::function<Clock::time_point()> now)
      : keep_(keep), budget_(budget), now_(std::move(now)) {}

  boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string key, std::string digest,
                                                           std::string token,
                                                           Duration lease) override {
    co_return ClaimNow(std::move(key), std::move(digest), std::move(token), lease);
  }
  boost::asio::awaitable<platform::Error> Renew(std::string key, std::string token,
                                                Duration lease) override {
    co_return RenewNow(key, token, lease);
  }
  boost::asio::awaitable<platform::Error> Record(std::string key, std::string token,
                                                 std::size_t index, std::string outcome) override {
    co_return RecordNow(key, token, index, std::move(outcome));
  }
  boost::asio::awaitable<platform::Error> Finish(std::string key, std::string token,
                                                 StoredReply reply) override {
    co_return FinishNow(key, token, std::move(reply));
  }

 private:
  KeyClaim ClaimNow(std::string key, std::string digest, std::string token, Duration lease);
  platform::Error RenewNow(const std::string& key, const std::string& token, Duration lease);
  platform::Error RecordNow(const std::string& key, const std::string& token, std::size_t index,
                            std::string outcome);
  platform::Error FinishNow(const std::string& key, const std::string& token, StoredReply reply);

  // The answer of a key the table holds, or nullopt when it holds none.
  std::optional<KeyClaim> Held(Shard& shard, const std::string& key, const std::string& digest,
                               std::string& token, Duration lease, Clock::time_point now);
  // Adds the key as claimed, its `cost` already reserved; false when
  // another request added it first (nothing is moved then).
  bool Add(Shard& shard, std::string& key, std::string& digest, std::string& token,
           Duration lease, Clock::time_point now, std::uint64_t cost);

  // Takes `n` bytes of the budget, dropping finished keys to make room;
  // false when there are not enough of them. Called with no mutex held.
  bool Reserve(std::uint64_t n, Clock::time_point now);
  // Drops the store's oldest reply; false when it holds none.
  bool DropOldest();
  // Drops the keys past their time in every table; false when none was.
  bool SweepExpired(Clock::time_point now);
  void Adjust(std::int64_t delta);

  // Under the shard's mutex.
  Slot* Leased(Shard& shard, const std::string& key, const std::string& token,
               Clock::time_point now);
  void DropExpired(Shard& shard, Clock::time_point now);
  void Erase(Shard& shard, Table::iterator it);
  static void NoteOldest(Shard& shard);

  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>()(key) % kShards];
  }

  const std::chrono::seconds keep_;
  const std::uint64_t budget_;
  const std::function<Clock::time_point()> now_;
  std::atomic<std::uint64_t> bytes_{0};  // the sum of every entry's bytes, and reservations
  std::atomic<std::uint64_t> finished_bytes_{0};  // the part of it that replies hold
  std::array<Shard, kShards> shards_;
};

KeyClaim MemoryIdempotencyStore::ClaimNow(std::string key, std::string digest, std::string token,
                                          Duration lease) {
  const Clock::time_point now = now_();
  Shard& shard = ShardOf(key);
  for (;;) {
    if (std::optional<KeyClaim> held = Held(shard, key, digest, token, lease, now)) return *held;
    const std::uint64_t cost = kEntryBytes + Heap(key) + Heap(digest) + Heap(token);
    if (!Reserve(cost, now)) {
      KeyClaim full;
      full.kind = KeyClaim::Kind::kFull;
      return full;
    }
    if (Add(shard, key, digest, token, lease, now, cost)) return KeyClaim();
    Adjust(-static_cast<std::int64_t>(cost));
  }
}

std::optional<KeyClaim> MemoryIdempotencyStore::Held(Shard& shard, const std::string& key,
                                                     const std::string& digest,
                                                     std::string& token, Duration lease,
                                                     Clock::time_point now) {
  std::lock_guard lock(shard.mu);
  DropExpired(shard, now);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  if (it->second.expires <= now) {
    Erase(shard, it);
    return std::nullopt;
  }
  Entry& entry = it->second;
  KeyClaim claim;
  if (entry.digest != digest) {
    claim.kind = KeyClaim::Kind::kMismatch;
  } else if (entry.reply) {
    claim.kind = KeyClaim::Kind::kReplay;
    claim.reply = *entry.reply;
  } else if (entry.lease_until > now) {
    claim.kind = KeyClaim::Kind::kRunning;
  } else {
    // The holder stopped renewing: the key is ours, with what it recorded.
    const std::int64_t delta =
        static_cast<std::int64_t>(Heap(token)) - static_cast<std::int64_t>(Heap(entry.token));
    entry.bytes += delta;
    Adjust(delta);
    entry.token = std::move(token);
    entry.LeaseUntil(now + lease);
    claim.mails = entry.mails;
  }
  return claim;
}

bool MemoryIdempotencyStore::Add(Shard& shard, std::string& key, std::string& digest,
                                 std::string& token, Duration lease, Clock::time_point now,
                                 std::uint64_t cost) {
  std::lock_guard lock(shard.mu);
  const std::size_t buckets = shard.entries.bucket_count();
  auto [it, added] = shard.entries.try_emplace(std::move(key));
  if (!added) return false;
  if (shard.entries.bucket_count() != buckets) {
    Adjust(static_cast<std::int64_t>(BucketBytes(shard.entries.bucket_count())) -
           static_cast<std::int64_t>(BucketBytes(buckets)));
  }
  Entry& entry = it->second;
  entry.digest = std::move(digest);
  entry.token = std::move(token);
  entry.lease_until = now + lease;
  entry.expires = now + std::max<Clock::duration>(keep_, lease);
  entry.bytes = cost;
  entry.place = shard.running.insert(shard.running.end(), &*it);
  return true;
}

platform::Error MemoryIdempotencyStore::RenewNow(const std::string& key, const std::string& token,
                                                 Duration lease) {
  const Clock::time_point now = now_();
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Slot* slot = Leased(shard, key, token, now);
  if (slot == nullptr) return LeaseLost();
  slot->second.LeaseUntil(now + lease);
  return platform::Error();
}

platform::Error MemoryIdempotencyStore::RecordNow(const std::string& key, const std::string& token,
                                                  std::size_t index, std::string outcome) {
  const Clock::time_point now = now_();
  const std::uint64_t cost = OutcomeBytes(outcome);
  if (!Reserve(cost, now)) return Full("the outcome of a mail");
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Slot* slot = Leased(shard, key, token, now);
  if (slot == nullptr) {
    Adjust(-static_cast<std::int64_t>(cost));
    return LeaseLost();
  }
  Entry& entry = slot->second;
  auto [at, added] = entry.mails.try_emplace(index);
  const std::uint64_t replaced = added ? 0 : OutcomeBytes(at->second);
  at->second = std::move(outcome);
  entry.bytes += cost - replaced;
  Adjust(-static_cast<std::int64_t>(replaced));
  return platform::Error();
}

platform::Error MemoryIdempotencyStore::FinishNow(const std::string& key, const std::string& token,
                                                  StoredReply reply) {
  const Clock::time_point now = now_();
  const std::uint64_t cost = Heap(reply.body) + Heap(reply.contentType);
  Shard& shard = ShardOf(key);
  std::uint64_t freed = 0;
  {
    std::lock_guard lock(shard.mu);
    Slot* slot = Leased(shard, key, token, now);
    if (slot == nullptr) return LeaseLost();
    freed = RecordBytes(slot->second);
  }
  // Until the reply is kept the outcomes are all a retry has: they stay
  // if the reply finds no room.
  const std::uint64_t reserved = cost > freed ? cost - freed : 0;
  if (reserved > 0 && !Reserve(reserved, now)) return Full("the reply");
  std::lock_guard lock(shard.mu);
  Slot* slot = Leased(shard, key, token, now);
  if (slot == nullptr) {
    Adjust(-static_cast<std::int64_t>(reserved));
    return LeaseLost();
  }
  Entry& entry = slot->second;
  freed = RecordBytes(entry);
  entry.mails.clear();
  // Swapped, not assigned: a string assigned a short one keeps its block.
  std::string().swap(entry.token);
  entry.reply = std::move(reply);
  entry.expires = now + keep_;
  entry.bytes = entry.bytes + cost - freed;
  Adjust(static_cast<std::int64_t>(cost) - static_cast<std::int64_t>(freed) -
         static_cast<std::int64_t>(reserved));
  finished_bytes_.fetch_add(entry.bytes, std::memory_order_relaxed);
  shard.running.erase(entry.place);
  entry.place = shard.finished.insert(shard.finished.end(), slot);
  NoteOldest(shard);
  return platform::Error();
}

bool MemoryIdempotencyStore::Reserve(std::uint64_t n, Clock::time_point now) {
  for (;;) {
    std::uint64_t held = bytes_.load(std::memory_order_relaxed);
    if (held <= budget_ && n <= budget_ - held) {
      if (bytes_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
      continue;
    }
    // Replies are dropped only when dropping them all would make room: a
    // cost that cannot fit must not wipe the store on its way to failing.
    const std::uint64_t replies = finished_bytes_.load(std::memory_order_relaxed);
    const std::uint64_t running = held - std::min(held, replies);
    if (running <= budget_ && n <= budget_ - running && DropOldest()) continue;
    if (!SweepExpired(now)) return false;
  }
}

bool MemoryIdempotencyStore::DropOldest() {
  Shard* pick = nullptr;
  Clock::rep best = kNoneFinished;
  for (Shard& shard : shards_) {
    Clock::rep oldest = shard.oldest.load(std::memory_order_relaxed);
    if (oldest < best) {
      best = oldest;
      pick = &shard;
    }
  }
  if (pick == nullptr) return false;
  std::lock_guard lock(pick->mu);
  // Another thread may have dropped it meanwhile: that made room too.
  if (!pick->finished.empty()) Erase(*pick, pick->entries.find(pick->finished.front()->first));
  return true;
}

bool MemoryIdempotencyStore::SweepExpired(Clock::time_point now) {
  const std::uint64_t before = bytes_.load(std::memory_order_relaxed);
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    DropExpired(shard, now);
  }
  return bytes_.load(std::memory_order_relaxed) < before;
}

void MemoryIdempotencyStore::Adjust(std::int64_t delta) {
  if (delta >= 0) {
    bytes_.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
  } else {
    bytes_.fetch_sub(static_cast<std::uint64_t>(-delta), std::memory_order_relaxed);
  }
}

Slot* MemoryIdempotencyStore::Leased(Shard& shard, const std::string& key,
                                     const std::string& token, Clock::time_point now) {
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || it->second.expires <= now) return nullptr;
  const Entry& entry = it->second;
  if (entry.token.empty() || entry.token != token || entry.lease_until <= now) return nullptr;
  return &*it;
}

void MemoryIdempotencyStore::DropExpired(Shard& shard, Clock::time_point now) {
  while (!shard.finished.empty() && shard.finished.front()->second.expires <= now) {
    Erase(shard, shard.entries.find(shard.finished.front()->first));
  }
  // A running key expires only once its holder has stopped renewing.
  while (!shard.running.empty() && shard.running.front()->second.expires <= now) {
    Erase(shard, shard.entries.find(shard.running.front()->first));
  }
}

void MemoryIdempotencyStore::Erase(Shard& shard, Table::iterator it) {
  Entry& entry = it->second;
  Adjust(-static_cast<std::int64_t>(entry.bytes));
  const bool replied = entry.reply.has_value();
  if (replied) finished_bytes_.fetch_sub(entry.bytes, std::memory_order_relaxed);
  (replied ? shard.finished : shard.running).erase(entry.place);
  shard.entries.erase(it);
  if (replied) NoteOldest(shard);
}

void MemoryIdempotencyStore::NoteOldest(Shard& shard) {
  shard.oldest.store(shard.finished.empty()
                         ? kNoneFinished
                         : shard.finished.front()->second.expires.time_since_epoch().count(),
                     std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<IdempotencyStore> NewMemoryIdempotencyStore(
    std::chrono::seconds keep, std::uint64_t budget,
    std::function<std::chrono::steady_clock::time_point()> now) {
  return std::make_shared<MemoryIdempotencyStore>(keep, budget, std::move(now));
}

}  // namespace mail
