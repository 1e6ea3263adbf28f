// The idempotency room: the Idempotency-Key header's rules (idempotency.h)
// and the stores of keys, leases, recorded outcomes and replies, in memory
// or in Redis, behind the IdempotencyStore interface below. It uses
// platform/ only: no other room of the mail package, never its front.
//
// IdempotencyStore: where the keys of Idempotency-Key requests, their
// leases, the outcomes of their mails and their replies are kept.
//
// A key is claimed with the SHA-256 of its request's body and a lease: a
// token of the claiming request's own that holds the key for `lease` unless
// renewed. Claim answers, atomically:
//   kClaimed   the key was free (or its lease ran out): it is now ours, and
//              `mails` holds the outcomes an earlier holder recorded;
//   kReplay    the key's request has finished with this body: `reply`;
//   kRunning   another request holds the key's lease with this body;
//   kMismatch  the key was used with another body;
//   kFull      the store has no room for another key: every key it holds
//              belongs to a request still running. Nothing was claimed.
// A key lives for the store's keep time from its claim, and again from the
// reply's storing. Renew, Record and Finish act only while `token` holds
// the key's lease, and fail otherwise ("lease lost"); Finish ends the lease.
//
// Every failure is a store that cannot be reached, or said no (a Record or
// Finish it had no room to keep): the caller then must not act as if it
// held the key, or as if what it asked to keep had been kept. An implementation is shared by
// every serving thread; its calls may come from any of them at once.
#ifndef MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_STORE_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "platform/error.h"

namespace mail {

// A reply as it went out, to be sent again byte for byte.
struct StoredReply {
  int status = 200;
  std::string contentType;  // "" when the reply set none
  std::string body;
};

struct KeyClaim {
  enum class Kind { kClaimed, kReplay, kRunning, kMismatch, kFull };
  Kind kind = Kind::kClaimed;
  StoredReply reply;                         // kReplay
  std::map<std::size_t, std::string> mails;  // kClaimed: recorded outcomes by mail index
};

class IdempotencyStore {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~IdempotencyStore() = default;

  virtual boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string key,
                                                                   std::string digest,
                                                                   std::string token,
                                                                   Duration lease) = 0;
  virtual boost::asio::awaitable<platform::Error> Renew(std::string key, std::string token,
                                                        Duration lease) = 0;
  // The outcome of the request's mail at `index` (in request order).
  virtual boost::asio::awaitable<platform::Error> Record(std::string key, std::string token,
                                                         std::size_t index,
                                                         std::string outcome) = 0;
  virtual boost::asio::awaitable<platform::Error> Finish(std::string key, std::string token,
                                                         StoredReply reply) = 0;

  // Lets go of connections before the serving threads' contexts end.
  virtual void Close() {}
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_STORE_H_
