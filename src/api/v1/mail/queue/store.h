// The queue room: queued delivery's store (this interface, in SQLite or
// PostgreSQL), the webhook outbox (outbox.h), the worker that delivers from
// the store and the sender of webhook events, backoff, RFC 3339 times and
// sealed passwords. It may use the delivery, compose and limits rooms and
// platform/, never the mail package's front.
//
// Store: where queued mails live, the seam between the queue and its
// database (SQLite or PostgreSQL; tests fake it).
//
// A request's passing mails are stored together (Enqueue) and only then is
// the caller answered. Each mail then moves along its statuses:
//
//   queued, scheduled --claim--> sending --> sent | failed | deferred | in-doubt
//   deferred --claim--> sending (again)
//   queued, scheduled, deferred --cancel--> cancelled
//
// A worker claims due mails under a lease (Claim); before the end of a
// mail's data goes out it marks the mail (MarkEndSent), so that a mail
// whose process died then is known to be possibly delivered; it records
// the outcome (Finish). A worker claims no more than it starts at once, so
// a stop leaves nothing claimed but the mails on their way. Recover
// settles what a dead process left in `sending`: back to the queue, or
// in-doubt when its mark is there. Times are milliseconds since the epoch.
//
// Every call may be made from any thread; each completes once its change
// is on the disk.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_STORE_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_STORE_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace mail::queue {

// The statuses as the status document writes them.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kScheduled = "scheduled";
inline constexpr const char* kSending = "sending";
inline constexpr const char* kDeferred = "deferred";
inline constexpr const char* kSent = "sent";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kInDoubt = "in-doubt";
inline constexpr const char* kCancelled = "cancelled";

struct NewMail {
  std::string callback;  // the caller's callbackParameter
  std::string to;        // as the caller wrote it
  std::string input;     // the mail's fields, to deliver it later; without its password
  std::string secret;    // the sealed password of its own account; "" for none
  std::int64_t due = 0;  // when it may first be sent
  bool scheduled = false;  // it has a sendAt
};

struct MailState {
  std::string id;
  std::string callback;
  std::string to;
  std::string status;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt = 0;  // 0: none
  int code = 0;                   // the relay's last reply; 0 for none
  std::string text;
  std::int64_t updated = 0;
};

struct RequestState {
  std::string id;
  std::string request_id;  // the caller's
  std::vector<MailState> mails;  // in the request's order
};

// A mail handed to a worker.
struct ClaimedMail {
  std::string id;
  std::string input;
  std::string secret;
  std::uint32_t attempts = 0;  // before this one
  std::int64_t due = 0;        // when it first became due: the lifetime counts from there
};

// An attempt's outcome: the new status, with the relay's reply and, for
// `deferred`, when to try again.
struct Outcome {
  std::string status;
  int code = 0;
  std::string text;
  std::int64_t next_attempt = 0;
};

enum class Full { kNo, kYes };

class Store {
 public:
  virtual ~Store() = default;

  // Stores a request and its mails under new ids (returned in order);
  // refuses the whole request, storing nothing, with `full` set when the
  // mails not yet finished would pass `max_queued`.
  virtual boost::asio::awaitable<platform::Result<std::vector<std::string>>> Enqueue(
      std::string id, std::string request_id, std::vector<NewMail> mails, std::uint64_t max_queued,
      std::int64_t now, Full& full) = 0;

  // The request `id`, or none when unknown.
  virtual boost::asio::awaitable<platform::Result<std::optional<RequestState>>> Find(std::string id) = 0;

  // Cancels the request's mails that have not started (queued, scheduled,
  // deferred), then answers as Find.
  virtual boost::asio::awaitable<platform::Result<std::optional<RequestState>>> Cancel(
      std::string id, std::int64_t now) = 0;

  // Up to `limit` due mails, now `sending`, leased until `lease_until`.
  // Mails of an earlier lease that lapsed are settled first, as Recover does.
  virtual boost::asio::awaitable<platform::Result<std::vector<ClaimedMail>>> Claim(
      std::int64_t now, std::int64_t lease_until, std::size_t limit) = 0;

  // Extends the lease of mails still `sending` to `lease_until`: a
  // delivery may take longer than one lease (a slow relay, a wait for the
  // send rate), and a lapsed lease would let its mail be claimed again.
  virtual boost::asio::awaitable<platform::Error> Renew(std::vector<std::string> ids,
                                                        std::int64_t lease_until) = 0;

  virtual boost::asio::awaitable<platform::Error> MarkEndSent(std::string id, std::int64_t now) = 0;
  virtual boost::asio::awaitable<platform::Error> Finish(std::string id, Outcome outcome,
                                                         std::int64_t now) = 0;

  // Every mail in `sending`: back to `queued` when its end of data was not
  // marked, else `in-doubt`. Returns how many went each way.
  struct Recovered {
    std::size_t requeued = 0;
    std::size_t in_doubt = 0;
  };
  virtual boost::asio::awaitable<platform::Result<Recovered>> Recover(std::int64_t now) = 0;

  // Removes requests whose every mail finished before `before`.
  virtual boost::asio::awaitable<platform::Error> Purge(std::int64_t before) = 0;

  // Mails by status, and when the oldest mail due by `now` became due (0: none).
  struct Counts {
    std::map<std::string, std::uint64_t> by_status;
    std::int64_t oldest_due = 0;
  };
  virtual boost::asio::awaitable<platform::Result<Counts>> Count(std::int64_t now) = 0;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_STORE_H_
