/*
 * Turns each store call into one Lua script run through the client, and reads the script's answer
 * back as a KeyClaim or an Error. Claim parses an array whose first word names the case; Renew,
 * Record and Finish differ only in script and arguments and share Leased, which reads 1 or 0. The
 * object keeps no state per key: token, outcomes and reply live in the hash. A caller claims first
 * and passes the same token on; once Finish has deleted the token, these three report a lost lease
 * and a Claim with the same digest replays the reply.
 */
#include "api/v1/mail/idempotency/redis_idempotency_store.h"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <utility>

namespace mail {
namespace {

using platform::redis::Reply;
using platform::redis::Script;

// Claim and Leased must build the same name from it, or a holder would not find the hash it
// claimed. Changing it leaves stored keys unseen under the old name, so a finished request could
// be claimed again.
constexpr std::string_view kPrefix = "mailnotify:idempotency:";

// Server time in milliseconds; every script starts with it.
#define MN_NOW "local t = redis.call('TIME') local now = t[1] * 1000 + math.floor(t[2] / 1000) "

// KEYS[1] the key; ARGV digest, token, lease ms, keep s.
// Answers {'claimed', field, value, ...} with the recorded outcomes,
// {'replay', status, type, body}, {'running'} or {'mismatch'}.
const Script kClaim(MN_NOW R"lua(
local f = redis.call('HGETALL', KEYS[1])
local lease = string.format('%.0f', now + tonumber(ARGV[3]))
local keep = math.max(tonumber(ARGV[4]) * 1000, tonumber(ARGV[3]))
if #f == 0 then
  redis.call('HSET', KEYS[1], 'digest', ARGV[1], 'token', ARGV[2], 'lease', lease)
  redis.call('PEXPIRE', KEYS[1], string.format('%.0f', keep))
  return {'claimed'}
end
local h = {}
for i = 1, #f, 2 do h[f[i]] = f[i + 1] end
if h.digest ~= ARGV[1] then return {'mismatch'} end
if h.status then return {'replay', h.status, h.type or '', h.body or ''} end
if h.lease and tonumber(h.lease) > now then return {'running'} end
redis.call('HSET', KEYS[1], 'token', ARGV[2], 'lease', lease)
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[3]) then redis.call('PEXPIRE', KEYS[1], ARGV[3]) end
local out = {'claimed'}
for k, v in pairs(h) do
  if string.sub(k, 1, 2) == 'm:' then
    out[#out + 1] = string.sub(k, 3)
    out[#out + 1] = v
  end
end
return out
)lua");

// The lease held by ARGV[1], still running: 1, or 0.
#define MN_HELD MN_NOW \
  "if redis.call('HGET', KEYS[1], 'token') ~= ARGV[1] then return 0 end " \
  "if tonumber(redis.call('HGET', KEYS[1], 'lease') or '0') <= now then return 0 end "

// ARGV token, lease ms.
const Script kRenew(MN_HELD R"lua(
redis.call('HSET', KEYS[1], 'lease', string.format('%.0f', now + tonumber(ARGV[2])))
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[2]) then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 1
)lua");

// ARGV token, mail index, outcome.
const Script kRecord(MN_HELD R"lua(
redis.call('HSET', KEYS[1], 'm:' .. ARGV[2], ARGV[3])
return 1
)lua");

// ARGV token, status, type, body, keep s.
const Script kFinish(MN_HELD R"lua(
local f = redis.call('HKEYS', KEYS[1])
for _, k in ipairs(f) do
  if string.sub(k, 1, 2) == 'm:' then redis.call('HDEL', KEYS[1], k) end
end
redis.call('HDEL', KEYS[1], 'token', 'lease')
redis.call('HSET', KEYS[1], 'status', ARGV[2], 'type', ARGV[3], 'body', ARGV[4])
redis.call('EXPIRE', KEYS[1], ARGV[5])
return 1
)lua");

#undef MN_HELD
#undef MN_NOW

platform::Error Unexpected(const Reply& reply) {
  if (reply.is_error()) return platform::Error(reply.str);
  return platform::Error("unexpected reply from redis");
}

// Null stands for every wrong shape: not an array, too short, or an element that is not text. The
// pointer leads into `reply` and is good only as long as that lives.
const std::string* StringAt(const Reply& reply, std::size_t i) {
  if (reply.type != Reply::Type::kArray || i >= reply.elements.size()) return nullptr;
  const Reply& e = reply.elements[i];
  return e.type == Reply::Type::kString || e.type == Reply::Type::kStatus ? &e.str : nullptr;
}

class RedisIdempotencyStore final : public IdempotencyStore {
 public:
  RedisIdempotencyStore(std::shared_ptr<platform::redis::Client> client, std::chrono::seconds keep)
      : client_(std::move(client)), keep_(keep) {}

  boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string key, std::string digest,
                                                           std::string token,
                                                           Duration lease) override;
  boost::asio::awaitable<platform::Error> Renew(std::string key, std::string token,
                                                Duration lease) override;
  boost::asio::awaitable<platform::Error> Record(std::string key, std::string token,
                                                 std::size_t index, std::string outcome) override;
  boost::asio::awaitable<platform::Error> Finish(std::string key, std::string token,
                                                 StoredReply reply) override;
  // Closes the shared client itself, so whoever else holds it finds it closed too.
  void Close() override { client_->Close(); }

 private:
  // Runs a script that answers 1 while `token` holds the lease, else 0.
  boost::asio::awaitable<platform::Error> Leased(const Script& script, std::string key,
                                                 std::vector<std::string> args);

  std::shared_ptr<platform::redis::Client> client_;
  // Sent as a count of seconds: the claim script multiplies it by 1000, and the finish script
  // hands it to EXPIRE, which takes seconds.
  const std::chrono::seconds keep_;
};

boost::asio::awaitable<platform::Result<KeyClaim>> RedisIdempotencyStore::Claim(
    std::string key, std::string digest, std::string token, Duration lease) {
  std::vector<std::string> keys = {std::string(kPrefix) + key};
  // The script adds the lease to a time in milliseconds, so its count must be milliseconds. The
  // hash lives for the longer of the two times: keep 60 and lease 90000 give max(60000, 90000) =
  // 90000 ms.
  std::vector<std::string> args = {std::move(digest), std::move(token), std::to_string(lease.count()),
                                   std::to_string(keep_.count())};
  platform::Result<Reply> reply = co_await client_->Eval(kClaim, std::move(keys), std::move(args));
  if (!reply.ok()) co_return reply.error();
  const std::string* kind = StringAt(*reply, 0);
  if (kind == nullptr) co_return Unexpected(*reply);
  // The default kind means claimed, so that branch sets none.
  KeyClaim claim;
  if (*kind == "claimed") {
    // Index and outcome alternate after the first word: {claimed, 0, a, 2, b} has size 5, so i
    // takes 1 and 3 and stops at 5. A new key answers {claimed} alone and skips the loop. Lua's
    // pairs gives no order; filing by index makes that harmless.
    for (std::size_t i = 1; i + 1 < reply->elements.size(); i += 2) {
      const std::string* index = StringAt(*reply, i);
      const std::string* outcome = StringAt(*reply, i + 1);
      std::size_t n = 0;
      if (index == nullptr || outcome == nullptr ||
          std::from_chars(index->data(), index->data() + index->size(), n).ec != std::errc()) {
        // The script has stored the token by now, so the key stays leased to it although the claim
        // fails here.
        co_return Unexpected(*reply);
      }
      claim.mails[n] = *outcome;
    }
  } else if (*kind == "replay") {
    const std::string* status = StringAt(*reply, 1);
    const std::string* type = StringAt(*reply, 2);
    const std::string* body = StringAt(*reply, 3);
    // The script sends an empty string for a missing type or body, so null here means a malformed
    // answer, not an absent field.
    if (status == nullptr || type == nullptr || body == nullptr ||
        std::from_chars(status->data(), status->data() + status->size(), claim.reply.status).ec !=
            std::errc()) {
      co_return Unexpected(*reply);
    }
    // The status is already in place: from_chars wrote it in the test above.
    claim.kind = KeyClaim::Kind::kReplay;
    claim.reply.contentType = *type;
    claim.reply.body = *body;
  } else if (*kind == "running") {
    claim.kind = KeyClaim::Kind::kRunning;
  } else if (*kind == "mismatch") {
    claim.kind = KeyClaim::Kind::kMismatch;
  } else {
    co_return Unexpected(*reply);
  }
  co_return claim;
}

// args[0] must be the token, which each script compares before it writes anything. `script` is a
// reference held across the co_await, so it must outlive the call, as the constants above do.
boost::asio::awaitable<platform::Error> RedisIdempotencyStore::Leased(const Script& script,
                                                                      std::string key,
                                                                      std::vector<std::string> args) {
  std::vector<std::string> keys = {std::string(kPrefix) + key};
  platform::Result<Reply> reply = co_await client_->Eval(script, std::move(keys), std::move(args));
  if (!reply.ok()) co_return reply.error();
  if (reply->type != Reply::Type::kInteger) co_return Unexpected(*reply);
  // 0 covers a hash that is gone, another claimant's token, a lease that has ended and a key
  // already finished.
  if (reply->integer != 1) co_return platform::Error("lease lost");
  co_return platform::Error();
}

// The new end counts from the server's present time, not from the old end. The hash's expiry only
// grows: with a lease of 30000 ms, 20000 left becomes 30000, while 50000 left stays.
boost::asio::awaitable<platform::Error> RedisIdempotencyStore::Renew(std::string key,
                                                                     std::string token,
                                                                     Duration lease) {
  std::vector<std::string> args = {std::move(token), std::to_string(lease.count())};
  co_return co_await Leased(kRenew, std::move(key), std::move(args));
}

// Recording an index again replaces its outcome. The expiry is left alone, and a claim made after
// the lease has lapsed gets the outcomes back.
boost::asio::awaitable<platform::Error> RedisIdempotencyStore::Record(std::string key,
                                                                      std::string token,
                                                                      std::size_t index,
                                                                      std::string outcome) {
  std::vector<std::string> args = {std::move(token), std::to_string(index), std::move(outcome)};
  co_return co_await Leased(kRecord, std::move(key), std::move(args));
}

// Outcomes, token and lease give way to the reply in one script, so no other call sees the key
// with neither. The keep time starts afresh here.
boost::asio::awaitable<platform::Error> RedisIdempotencyStore::Finish(std::string key,
                                                                      std::string token,
                                                                      StoredReply reply) {
  std::vector<std::string> args = {std::move(token), std::to_string(reply.status),
                                   std::move(reply.contentType), std::move(reply.body),
                                   std::to_string(keep_.count())};
  co_return co_await Leased(kFinish, std::move(key), std::move(args));
}

}  // namespace

// `client` must not be null: the calls use it unchecked.
std::shared_ptr<IdempotencyStore> NewRedisIdempotencyStore(
    std::shared_ptr<platform::redis::Client> client, std::chrono::seconds keep) {
  return std::make_shared<RedisIdempotencyStore>(std::move(client), keep);
}

}  // namespace mail
