#include "api/v1/mail/idempotency/memory_idempotency_store.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mail {
namespace {

// What a key costs besides its strings: the table's node, the order list's
// node, the entry's own fields.
constexpr std::uint64_t kEntryOverhead = 256;
constexpr std::uint64_t kMailOverhead = 64;

platform::Error LeaseLost() { return platform::Error("lease lost"); }

class MemoryIdempotencyStore final : public IdempotencyStore {
 public:
  using Clock = std::chrono::steady_clock;

  MemoryIdempotencyStore(std::chrono::seconds keep, std::uint64_t budget,
                         std::function<Clock::time_point()> now = Clock::now,
                         std::size_t shards = 16);

  boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string key, std::string digest,
                                                           std::string token,
                                                           Duration lease) override;
  boost::asio::awaitable<platform::Error> Renew(std::string key, std::string token,
                                                Duration lease) override;
  boost::asio::awaitable<platform::Error> Record(std::string key, std::string token,
                                                 std::size_t index, std::string outcome) override;
  boost::asio::awaitable<platform::Error> Finish(std::string key, std::string token,
                                                 StoredReply reply) override;

 private:
  struct Entry {
    std::string digest;
    std::string token;  // "" once finished
    Clock::time_point lease_until;
    Clock::time_point expires;
    std::optional<StoredReply> reply;
    std::map<std::size_t, std::string> mails;
    std::uint64_t bytes = 0;
    std::list<std::string>::iterator order;

    // The key is kept at least as long as it is leased.
    void LeaseUntil(Clock::time_point until) {
      lease_until = until;
      if (expires < until) expires = until;
    }
  };
  using Table = std::unordered_map<std::string, Entry>;

  // One table; every member under mu.
  struct Shard {
    // The entry `token` leases, or nullptr.
    Entry* Leased(const std::string& key, const std::string& token, Clock::time_point now);
    void Erase(Table::iterator it);
    void Account(Entry& entry, std::int64_t delta);
    void Trim(Clock::time_point now, std::uint64_t budget);

    mutable std::mutex mu;
    Table entries;
    std::list<std::string> order;  // keys, oldest claim first
    std::uint64_t bytes = 0;
  };

  Shard& ShardOf(const std::string& key);

  const std::chrono::seconds keep_;
  const std::uint64_t budget_;  // per shard
  const std::function<Clock::time_point()> now_;
  std::vector<Shard> shards_;
};


MemoryIdempotencyStore::MemoryIdempotencyStore(std::chrono::seconds keep, std::uint64_t budget,
                                               std::function<Clock::time_point()> now,
                                               std::size_t shards)
    : keep_(keep),
      budget_(std::max<std::uint64_t>(budget / std::max<std::size_t>(shards, 1), 1)),
      now_(std::move(now)),
      shards_(std::max<std::size_t>(shards, 1)) {}

MemoryIdempotencyStore::Shard& MemoryIdempotencyStore::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>()(key) % shards_.size()];
}

void MemoryIdempotencyStore::Shard::Account(Entry& entry, std::int64_t delta) {
  entry.bytes += delta;
  bytes += delta;
}

void MemoryIdempotencyStore::Shard::Erase(Table::iterator it) {
  bytes -= it->second.bytes;
  order.erase(it->second.order);
  entries.erase(it);
}

void MemoryIdempotencyStore::Shard::Trim(Clock::time_point now, std::uint64_t budget) {
  // Expired keys first: they are near the front, claimed longest ago.
  while (!order.empty()) {
    auto it = entries.find(order.front());
    if (it->second.expires > now) break;
    Erase(it);
  }
  if (bytes <= budget) return;
  // Then the oldest keys that no request holds, and only then held ones.
  for (auto at = order.begin(); at != order.end() && bytes > budget;) {
    auto it = entries.find(*at++);
    if (!it->second.token.empty() && it->second.lease_until > now) continue;
    Erase(it);
  }
  while (bytes > budget && !order.empty()) Erase(entries.find(order.front()));
}

MemoryIdempotencyStore::Entry* MemoryIdempotencyStore::Shard::Leased(const std::string& key,
                                                                     const std::string& token,
                                                                     Clock::time_point now) {
  auto it = entries.find(key);
  if (it == entries.end() || it->second.expires <= now) return nullptr;
  Entry& entry = it->second;
  if (entry.token.empty() || entry.token != token || entry.lease_until <= now) return nullptr;
  return &entry;
}

boost::asio::awaitable<platform::Result<KeyClaim>> MemoryIdempotencyStore::Claim(
    std::string key, std::string digest, std::string token, Duration lease) {
  const Clock::time_point now = now_();
  KeyClaim claim;
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it != shard.entries.end() && it->second.expires <= now) {
    shard.Erase(it);
    it = shard.entries.end();
  }
  if (it == shard.entries.end()) {
    shard.order.push_back(key);
    auto order = std::prev(shard.order.end());
    Entry& entry = shard.entries[key];
    entry.order = order;
    entry.digest = std::move(digest);
    entry.token = std::move(token);
    entry.lease_until = now + lease;
    entry.expires = now + std::max<Clock::duration>(keep_, lease);
    shard.Account(entry, kEntryOverhead + 2 * key.size() + entry.digest.size() + entry.token.size());
    shard.Trim(now, budget_);
    co_return claim;
  }
  Entry& entry = it->second;
  if (entry.digest != digest) {
    claim.kind = KeyClaim::Kind::kMismatch;
  } else if (entry.reply) {
    claim.kind = KeyClaim::Kind::kReplay;
    claim.reply = *entry.reply;
  } else if (entry.lease_until > now) {
    claim.kind = KeyClaim::Kind::kRunning;
  } else {
    // The holder stopped renewing: the key is ours, with what it recorded.
    shard.Account(entry, static_cast<std::int64_t>(token.size()) -
                             static_cast<std::int64_t>(entry.token.size()));
    entry.token = std::move(token);
    entry.LeaseUntil(now + lease);
    claim.mails = entry.mails;
  }
  co_return claim;
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Renew(std::string key,
                                                                      std::string token,
                                                                      Duration lease) {
  const Clock::time_point now = now_();
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Entry* entry = shard.Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  entry->LeaseUntil(now + lease);
  co_return platform::Error();
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Record(std::string key,
                                                                       std::string token,
                                                                       std::size_t index,
                                                                       std::string outcome) {
  const Clock::time_point now = now_();
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Entry* entry = shard.Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  std::string& slot = entry->mails[index];
  shard.Account(*entry, static_cast<std::int64_t>(outcome.size()) -
                            static_cast<std::int64_t>(slot.size()) + (slot.empty() ? kMailOverhead : 0));
  slot = std::move(outcome);
  shard.Trim(now, budget_);
  co_return platform::Error();
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Finish(std::string key,
                                                                       std::string token,
                                                                       StoredReply reply) {
  const Clock::time_point now = now_();
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  Entry* entry = shard.Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  // The outcomes served their purpose: a replay sends the reply.
  std::uint64_t freed = entry->token.size();
  for (const auto& [index, outcome] : entry->mails) freed += kMailOverhead + outcome.size();
  entry->mails.clear();
  entry->token.clear();
  entry->expires = now + keep_;
  shard.Account(*entry, static_cast<std::int64_t>(reply.body.size() + reply.contentType.size()) -
                            static_cast<std::int64_t>(freed));
  entry->reply = std::move(reply);
  shard.Trim(now, budget_);
  co_return platform::Error();
}

}  // namespace

std::shared_ptr<IdempotencyStore> NewMemoryIdempotencyStore(
    std::chrono::seconds keep, std::uint64_t budget,
    std::function<std::chrono::steady_clock::time_point()> now, std::size_t shards) {
  return std::make_shared<MemoryIdempotencyStore>(keep, budget, std::move(now), shards);
}

}  // namespace mail
