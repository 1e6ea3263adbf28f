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

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "api/v1/mail/idempotency/idempotency_store.h"

namespace mail {

class MemoryIdempotencyStore final : public IdempotencyStore {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock (tests give their own).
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

  // The bytes counted against the budget, and the keys held.
  std::uint64_t bytes() const;
  std::size_t keys() const;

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

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_MEMORY_IDEMPOTENCY_STORE_H_
