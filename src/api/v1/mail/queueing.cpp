/*
 * Stores a request's mails in the queue and writes the reply. QueueAndAnswer checks each sendAt,
 * seals the password, encodes the fields and hands the mails that pass to the store in a single
 * Enqueue, then wakes the worker if something is due and answers 202. `stored`, `places`,
 * `scheduled` and `ids` run in the same order, and `places` leads back to the outputs.
 * PrefersRespondAsync reads the caller's wish from the headers, and SetQueuedHeaders derives the
 * 202's headers again from a body written here.
 */
#include "api/v1/mail/queueing.h"

#include <openssl/rand.h>

#include <optional>
#include <utility>

#include "api/v1/mail/queue/times.h"
#include "api/v1/mail/refusal.h"
#include "platform/http/ascii.h"
#include "platform/http/hex.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace mail {
namespace {

// A stored mail's output: today's three keys, its id and its status.
struct QueuedOutputObj {
  std::string CallbackParameter;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string Id;
  std::string Status;
};

}  // namespace
}  // namespace mail

// A specialization must stand in a namespace that encloses the template's own, hence the break in
// namespace mail; it must also come before the first Encode of this type.
template <>
struct platform::json::Record<mail::QueuedOutputObj> {
  static constexpr std::string_view kName = "MailResultOutputObj";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("callbackParameter", &mail::QueuedOutputObj::CallbackParameter),
      platform::json::Field("errorCode", &mail::QueuedOutputObj::ErrorCode),
      platform::json::Field("errorMessage", &mail::QueuedOutputObj::ErrorMessage),
      platform::json::Field("id", &mail::QueuedOutputObj::Id),
      platform::json::Field("status", &mail::QueuedOutputObj::Status));
};

namespace mail {
namespace {

// Preferences are comma-separated, each a token with an optional value
// and parameters after ";"; the token's case does not matter.
bool ListsRespondAsync(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    // When there is no comma, npos makes substr take the rest, and the cuts below work the same
    // way. "wait=10, Respond-Async; x=1" gives "wait", then "Respond-Async", which matches.
    std::string_view item = value.substr(0, comma);
    item = item.substr(0, item.find(';'));
    item = item.substr(0, item.find('='));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (platform::http::EqualsIgnoreCase(item, "respond-async")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// 16 random bytes become 32 hex digits. An empty string means the generator failed, which the
// caller must test for.
std::string NewRequestId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return platform::http::HexEncode(bytes, sizeof bytes);
}

}  // namespace

bool PrefersRespondAsync(const platform::http::Request& r) {
  // The header may appear more than once, so the search goes on past a Prefer line that does not
  // list the token.
  for (const auto& [name, value] : r.headers) {
    if (platform::http::EqualsIgnoreCase(name, "Prefer") && ListsRespondAsync(value)) return true;
  }
  return false;
}

// `mails`, `result` and `w` are references used after a suspension, so the caller must keep them
// alive until the coroutine ends. Each `index` must be a valid place in the outputs, and the mails
// must come in ascending order of it.
boost::asio::awaitable<void> QueueAndAnswer(const queue::Intake& intake, std::string request_id,
                                            std::vector<ToQueue>& mails,
                                            models::MailResultObj& result,
                                            platform::http::ResponseWriter& w) {
  std::vector<models::MailResultOutputObj>& outputs = result.Results.Outputs;
  const std::int64_t now = queue::NowMs();
  std::vector<queue::NewMail> stored;
  std::vector<std::size_t> places;  // in `outputs`, of each stored mail
  for (ToQueue& m : mails) {
    models::MailResultOutputObj& outcome = outputs[m.index];
    queue::NewMail mail;
    mail.due = now;
    if (!m.send_at.empty()) {
      platform::Result<std::int64_t> at = queue::ParseTime(m.send_at);
      std::string why;
      if (!at.ok()) {
        why = at.error().text();
      } else if (*at - now > intake.max_schedule_ms) {
        why = "more than " + std::to_string(intake.max_schedule_ms / 1000) + " s ahead";
      }
      if (!why.empty()) {
        outcome.ErrorCode = "1";
        outcome.ErrorMessage = "error: sendAt: " + why;
        continue;
      }
      // A sendAt already past is due now, yet the mail still counts as scheduled, so its status
      // says so while the worker is woken for it.
      mail.due = std::max(*at, now);
      mail.scheduled = true;
    }
    models::MailMimeInputObj& input = *m.input;
    if (!input.SenderPassword.empty()) {
      platform::Result<std::string> sealed = intake.box->Seal(input.SenderPassword);
      if (!sealed.ok()) {
        // Nothing has been enqueued yet, so one password that cannot be sealed refuses the whole
        // request and leaves no part of it stored.
        Refuse(w, 503, "queue store unreachable: " + sealed.error().text());
        co_return;
      }
      mail.secret = std::move(*sealed);
      // Must happen before the Encode below, or the plain password would be written into the
      // stored JSON. It also clears the caller's object, which `input` refers to.
      input.SenderPassword.clear();
    }
    mail.callback = input.CallbackParameter;
    mail.to = input.To;
    mail.input = platform::json::Encode(input);
    stored.push_back(std::move(mail));
    places.push_back(m.index);
  }
  // The last failure in the request's order is the request's message.
  for (const models::MailResultOutputObj& outcome : outputs) {
    if (outcome.ErrorCode != "0") result.ResultMessage = outcome.ErrorMessage;
  }
  result.ResultCode = result.ResultMessage.empty() ? "0" : "1";

  std::vector<std::string> ids;
  if (!stored.empty()) {
    // Noted now because `stored` is moved into Enqueue, while the reply needs the flags
    // afterwards.
    std::vector<bool> scheduled;
    bool due_now = false;
    for (const queue::NewMail& m : stored) {
      scheduled.push_back(m.scheduled);
      due_now = due_now || m.due <= now;
    }
    std::string id = NewRequestId();
    queue::Full full = queue::Full::kNo;
    // Starts as an error, so that without an id the store is not called and the 503 below answers.
    platform::Result<std::vector<std::string>> added = platform::Error("no random bytes");
    if (!id.empty()) {
      added = co_await intake.store->Enqueue(id, std::move(request_id), std::move(stored),
                                             intake.max_queued, now, full);
    }
    if (!added.ok()) {
      std::string text = full == queue::Full::kYes
                             ? "queue full: " + std::to_string(intake.max_queued) +
                                   " mails are waiting (queue.maxQueued); try again later"
                             : "queue store unreachable: " + added.error().text();
      platform::log::Write(text);
      Refuse(w, 503, std::move(text));
      co_return;
    }
    ids = std::move(*added);
    // Mails due later are the worker's poll's: a wake for them would only
    // cost the store a claim that finds nothing.
    if (due_now && intake.wake) intake.wake();
    w.SetStatus(202);
    w.SetHeader("Preference-Applied", "respond-async");
    w.SetHeader("Location", std::string(kRequestsPath) + id);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      platform::log::Printf("Index: {} ,queued as {}\n", outputs[places[i]].CallbackParameter, ids[i]);
    }
    // The statuses in the same order as the ids.
    std::vector<std::string> statuses;
    for (bool s : scheduled) statuses.push_back(s ? queue::kScheduled : queue::kQueued);
    std::string body = "{\"resultCode\":";
    platform::json::AppendString(body, result.ResultCode);
    body += ",\"resultMessage\":";
    platform::json::AppendString(body, result.ResultMessage);
    body += ",\"results\":{\"outputs\":[";
    // `next` walks `places` alongside the outputs. With three outputs and places 0 and 2, output 0
    // takes ids[0], output 1 is written plainly and output 2 takes ids[1]; a place out of order
    // would never be matched.
    std::size_t next = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (i > 0) body += ',';
      const models::MailResultOutputObj& o = outputs[i];
      if (next < places.size() && places[next] == i) {
        body += platform::json::Encode(
            QueuedOutputObj{o.CallbackParameter, o.ErrorCode, o.ErrorMessage, ids[next], statuses[next]});
        ++next;
      } else {
        body += platform::json::Encode(o);
      }
    }
    body += "]}}";
    w.SetHeader("Content-Type", "application/json");
    w.Write(body);
    co_return;
  }

  // Nothing to store: every mail has its outcome already.
  w.SetHeader("Content-Type", "application/json");
  w.Write(platform::json::Encode(result));
}

void SetQueuedHeaders(std::string_view body, platform::http::ResponseWriter& w) {
  // Mail ids are the request's id, "-" and the mail's place.
  constexpr std::string_view kId = "\"id\":\"";
  // Quotes inside a JSON string are escaped, so a caller's text cannot match this pattern. A body
  // without a stored mail has no match and gets no headers.
  std::size_t at = body.find(kId);
  if (at == std::string_view::npos) return;
  at += kId.size();
  std::size_t end = body.find('"', at);
  // A missing closing quote yields an empty id, which has no dash and so ends below without
  // headers.
  std::string_view mail_id = body.substr(at, end == std::string_view::npos ? 0 : end - at);
  // The last dash is the one before the mail's place: "ab12-3" gives the request id "ab12".
  std::size_t dash = mail_id.rfind('-');
  if (dash == std::string_view::npos) return;
  w.SetHeader("Preference-Applied", "respond-async");
  w.SetHeader("Location", std::string(kRequestsPath) + std::string(mail_id.substr(0, dash)));
}

}  // namespace mail
