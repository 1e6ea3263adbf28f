/*
 * Keeps each key's state in memory: who holds it, the outcomes recorded so far and, in the end,
 * the reply to replay. Claim creates a key or takes over one whose lease ran out; the holder then
 * calls Renew and Record with its token and closes with Finish, and these three go through Leased
 * first. Account and Erase keep the byte total that Trim holds to the budget by dropping keys, so
 * a key can vanish before it expires. mu_ guards the table, the order list and the total together.
 */
#include "api/v1/mail/memory_idempotency_store.h"

#include <utility>

namespace mail {
namespace {

// What a key costs besides its strings: the table's node, the order list's
// node, the entry's own fields.
constexpr std::uint64_t kEntryOverhead = 256;
constexpr std::uint64_t kMailOverhead = 64;

platform::Error LeaseLost() { return platform::Error("lease lost"); }

}  // namespace

MemoryIdempotencyStore::MemoryIdempotencyStore(std::chrono::seconds keep, std::uint64_t budget,
                                               std::function<Clock::time_point()> now)
    : keep_(keep), budget_(budget), now_(std::move(now)) {}

void MemoryIdempotencyStore::Account(Entry& entry, std::int64_t delta) {
  entry.bytes += delta;
  bytes_ += delta;
}

void MemoryIdempotencyStore::Erase(Table::iterator it) {
  bytes_ -= it->second.bytes;
  // The list position is stored in the entry, so it must be used before the entry goes.
  order_.erase(it->second.order);
  entries_.erase(it);
}

// Any entry may go here, even the one just written, so callers must not use an Entry pointer or
// reference afterwards.
void MemoryIdempotencyStore::Trim(Clock::time_point now) {
  // Expired keys first: they are near the front, claimed longest ago.
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (it->second.expires > now) break;
    Erase(it);
  }
  if (bytes_ <= budget_) return;
  // Then the oldest keys that no request holds, and only then held ones.
  for (auto at = order_.begin(); at != order_.end() && bytes_ > budget_;) {
    // The iterator moves on first, because Erase removes the list node it stood on.
    auto it = entries_.find(*at++);
    if (!it->second.token.empty() && it->second.lease_until > now) continue;
    Erase(it);
  }
  while (bytes_ > budget_ && !order_.empty()) Erase(entries_.find(order_.front()));
}

MemoryIdempotencyStore::Entry* MemoryIdempotencyStore::Leased(const std::string& key,
                                                              const std::string& token,
                                                              Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now) return nullptr;
  Entry& entry = it->second;
  // Finish empties the token, so a finished key has no holder, even for a caller with an empty
  // token.
  if (entry.token.empty() || entry.token != token || entry.lease_until <= now) return nullptr;
  return &entry;
}

boost::asio::awaitable<platform::Result<KeyClaim>> MemoryIdempotencyStore::Claim(
    std::string key, std::string digest, std::string token, Duration lease) {
  const Clock::time_point now = now_();
  KeyClaim claim;
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Trim stops at the first unexpired key, so an expired one behind it can still be found here.
  if (it != entries_.end() && it->second.expires <= now) {
    Erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    order_.push_back(key);
    auto order = std::prev(order_.end());
    Entry& entry = entries_[key];
    entry.order = order;
    entry.digest = std::move(digest);
    entry.token = std::move(token);
    entry.lease_until = now + lease;
    // A key must not expire while leased: with 60 s to keep and a 90 s lease it lives 90 s.
    entry.expires = now + std::max<Clock::duration>(keep_, lease);
    // The key is counted twice, for the table and the order list. A 10-byte key, 32-byte digest
    // and 16-byte token cost 256 + 20 + 32 + 16 = 324.
    Account(entry, kEntryOverhead + 2 * key.size() + entry.digest.size() + entry.token.size());
    Trim(now);
    co_return claim;
  }
  Entry& entry = it->second;
  // The digest is compared first, so a key reused with another digest gets neither the reply nor
  // the outcomes of the first.
  if (entry.digest != digest) {
    claim.kind = KeyClaim::Kind::kMismatch;
  } else if (entry.reply) {
    claim.kind = KeyClaim::Kind::kReplay;
    claim.reply = *entry.reply;
  } else if (entry.lease_until > now) {
    claim.kind = KeyClaim::Kind::kRunning;
  } else {
    // The holder stopped renewing: the key is ours, with what it recorded.
    Account(entry, static_cast<std::int64_t>(token.size()) - static_cast<std::int64_t>(entry.token.size()));
    // The former holder's token stops matching here, so its later Renew, Record or Finish fails
    // with "lease lost".
    entry.token = std::move(token);
    entry.lease_until = now + lease;
    if (entry.expires < entry.lease_until) entry.expires = entry.lease_until;
    claim.mails = entry.mails;
  }
  co_return claim;
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Renew(std::string key,
                                                                      std::string token,
                                                                      Duration lease) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  Entry* entry = Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  entry->lease_until = now + lease;
  if (entry->expires < entry->lease_until) entry->expires = entry->lease_until;
  co_return platform::Error();
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Record(std::string key,
                                                                       std::string token,
                                                                       std::size_t index,
                                                                       std::string outcome) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  Entry* entry = Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  std::string& slot = entry->mails[index];
  // A first outcome of 40 bytes adds 40 + 64 = 104; replacing it with one of 25 adds -15.
  Account(*entry, static_cast<std::int64_t>(outcome.size()) - static_cast<std::int64_t>(slot.size()) +
                      (slot.empty() ? kMailOverhead : 0));
  slot = std::move(outcome);
  Trim(now);
  co_return platform::Error();
}

boost::asio::awaitable<platform::Error> MemoryIdempotencyStore::Finish(std::string key,
                                                                       std::string token,
                                                                       StoredReply reply) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  Entry* entry = Leased(key, token, now);
  if (entry == nullptr) co_return LeaseLost();
  // The outcomes served their purpose: a replay sends the reply.
  std::uint64_t freed = entry->token.size();
  for (const auto& [index, outcome] : entry->mails) freed += kMailOverhead + outcome.size();
  entry->mails.clear();
  // Without a token the key counts as unheld, so Trim may drop it before the held ones.
  entry->token.clear();
  entry->expires = now + keep_;
  Account(*entry, static_cast<std::int64_t>(reply.body.size() + reply.contentType.size()) -
                      static_cast<std::int64_t>(freed));
  entry->reply = std::move(reply);
  Trim(now);
  co_return platform::Error();
}

std::uint64_t MemoryIdempotencyStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t MemoryIdempotencyStore::keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace mail
