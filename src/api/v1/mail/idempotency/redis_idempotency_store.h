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

// The store's calls go through `client`; its Close closes the client.
std::shared_ptr<IdempotencyStore> NewRedisIdempotencyStore(
    std::shared_ptr<platform::redis::Client> client, std::chrono::seconds keep);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_REDIS_IDEMPOTENCY_STORE_H_
