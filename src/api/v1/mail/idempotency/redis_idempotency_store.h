// The IdempotencyStore of several replicas: keys in Redis, one hash per
// key ("mailnotify:idempotency:KEY") with the body's digest, the lease's
// token and end, the recorded outcomes ("m:INDEX") and, once finished, the
// reply (status, type, body). Each call is one Lua script run with
// EVALSHA, atomic on the server; the lease's end is read from the server's
// clock (TIME), so the replicas' clocks do not matter. The hash expires
// with the keep time, set at the claim and again at the finish.
#ifndef MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_REDIS_IDEMPOTENCY_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_REDIS_IDEMPOTENCY_STORE_H_

#include <memory>

#include "api/v1/mail/idempotency/idempotency_store.h"
#include "platform/redis/client.h"

namespace mail {

class RedisIdempotencyStore final : public IdempotencyStore {
 public:
  RedisIdempotencyStore(std::shared_ptr<platform::redis::Client> client, std::chrono::seconds keep);

  boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string key, std::string digest,
                                                           std::string token,
                                                           Duration lease) override;
  boost::asio::awaitable<platform::Error> Renew(std::string key, std::string token,
                                                Duration lease) override;
  boost::asio::awaitable<platform::Error> Record(std::string key, std::string token,
                                                 std::size_t index, std::string outcome) override;
  boost::asio::awaitable<platform::Error> Finish(std::string key, std::string token,
                                                 StoredReply reply) override;
  void Close() override { client_->Close(); }

 private:
  // Runs a script that answers 1 while `token` holds the lease, else 0.
  boost::asio::awaitable<platform::Error> Leased(const platform::redis::Script& script,
                                                 std::string key, std::vector<std::string> args);

  std::shared_ptr<platform::redis::Client> client_;
  const std::chrono::seconds keep_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_REDIS_IDEMPOTENCY_STORE_H_
