// Queueing: the mail route's other answer. With a queue (queue.mode
// "always", or a request with "Prefer: respond-async", RFC 7240) the mails
// that passed the address test are stored and the caller answered
// "202 Accepted" once the store's commit is on the disk, with
// "Preference-Applied: respond-async", "Location:
// /notification/mail/requests/ID" and the route's reply, in which each
// stored mail's output also carries its "id" and "status" ("queued", or
// "scheduled" with a sendAt). A mail whose sendAt is not an RFC 3339 time,
// or lies further ahead than queue.maxScheduleSeconds, gets its error at
// once and is not stored. A store that is full or out of reach stores
// nothing: 503 with the route's reply shape.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUEING_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUEING_H_

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1/mail/queue/intake.h"
#include "models/mail.h"
#include "platform/http/server.h"

namespace mail {

// The path under which a queued request's status is read, ending in "/".
inline constexpr std::string_view kRequestsPath = "/notification/mail/requests/";

// The request asks for an asynchronous reply.
bool PrefersRespondAsync(const platform::http::Request& r);

// A mail to store: its place in the reply, its fields, its sendAt ("" for none).
struct ToQueue {
  std::size_t index;
  models::MailMimeInputObj* input;
  std::string send_at;
};

// Stores `mails` as one request with the caller's `request_id` and writes
// the reply to `w`; `result` holds the outputs of every mail of the
// request, those that failed already filled in.
boost::asio::awaitable<void> QueueAndAnswer(const queue::Intake& intake, std::string request_id,
                                            std::vector<ToQueue>& mails,
                                            models::MailResultObj& result,
                                            platform::http::ResponseWriter& w);

// The Location and Preference-Applied headers of a 202 whose body this
// route wrote, for the replay of a keyed request.
void SetQueuedHeaders(std::string_view body, platform::http::ResponseWriter& w);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUEING_H_
