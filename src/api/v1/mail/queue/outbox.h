// Outbox: the webhook events waiting to be sent, kept in the queue's own
// store, the seam between the webhook sender and that store.
//
// The store writes an event in the same transaction as the outcome it
// reports, for the statuses it was opened with: a mail's outcome is never
// recorded without its event, nor an event without its outcome. Each event
// has an id that stays the same on every try, and its JSON body, made once:
//
//   {"type": "mail.sent", "timestamp": "2026-12-24T08:00:01.250Z",
//    "data": {"id", "requestId", "callbackParameter", "to", "status",
//             "attempts", "reply": {"code", "text"}}}
//
// the type being "mail." and the status with "_" for "-" (mail.in_doubt).
// Take hands out due events under a lease, so that a process that dies
// mid-try leaves them to a later Take; Tried records a try's end. Times are
// milliseconds since the epoch; every call may be made from any thread.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_OUTBOX_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_OUTBOX_H_

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace mail::queue {

struct Event {
  std::string id;
  std::string body;
  std::uint32_t tries = 0;  // before this one
  std::int64_t created = 0;
};

class Outbox {
 public:
  virtual ~Outbox() = default;

  // Up to `limit` events due by `now`, oldest first, not due again before
  // `lease_until`.
  virtual boost::asio::awaitable<platform::Result<std::vector<Event>>> Take(std::int64_t now,
                                                                            std::int64_t lease_until,
                                                                            std::size_t limit) = 0;

  // The end of a try: with `next`, the event is due again then, one try
  // more; without, it is done (delivered, refused for good or given up) and
  // removed.
  virtual boost::asio::awaitable<platform::Error> Tried(std::string id, std::optional<std::int64_t> next) = 0;

  // How many events wait.
  virtual boost::asio::awaitable<platform::Result<std::uint64_t>> Backlog() = 0;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_OUTBOX_H_
