/*
 * Answers status and cancel calls for one queued request by turning the store's state into a JSON
 * document. Serve takes the id from the path, picks the store call by method, and either refuses
 * or hands the state it got to Document. Document copies that state into plain structs, whose
 * Record specialisations give the JSON writer a key for each member. Both store calls yield the
 * same type, so reading and cancelling share one reply path.
 */
#include "api/v1/mail/requests.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/v1/mail/queue/times.h"
#include "api/v1/mail/queueing.h"
#include "api/v1/mail/refusal.h"
#include "models/mail.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace mail {
namespace {

struct ReplyDoc {
  std::uint32_t Code = 0;
  std::string Text;
};

struct MailDoc {
  std::string Id;
  std::string CallbackParameter;
  std::string To;
  std::string Status;
  std::uint32_t Attempts = 0;
  std::string NextAttemptAt;
  ReplyDoc Reply;
  std::string UpdatedAt;
};

struct RequestDoc {
  std::string Id;
  std::string RequestId;
  std::vector<MailDoc> Mails;
};

}  // namespace
}  // namespace mail

// The specialisations stand outside namespace mail because a template can only be specialised in a
// namespace that encloses it, and ahead of Serve because Encode needs them when it is instantiated
// there.
template <>
struct platform::json::Record<mail::ReplyDoc> {
  static constexpr std::string_view kName = "ReplyDoc";
  static constexpr auto kFields = std::make_tuple(platform::json::Field("code", &mail::ReplyDoc::Code),
                                                  platform::json::Field("text", &mail::ReplyDoc::Text));
};

template <>
struct platform::json::Record<mail::MailDoc> {
  static constexpr std::string_view kName = "MailDoc";
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("id", &mail::MailDoc::Id),
      platform::json::Field("callbackParameter", &mail::MailDoc::CallbackParameter),
      platform::json::Field("to", &mail::MailDoc::To),
      platform::json::Field("status", &mail::MailDoc::Status),
      platform::json::Field("attempts", &mail::MailDoc::Attempts),
      platform::json::Field("nextAttemptAt", &mail::MailDoc::NextAttemptAt),
      platform::json::Field("reply", &mail::MailDoc::Reply),
      platform::json::Field("updatedAt", &mail::MailDoc::UpdatedAt));
};

template <>
struct platform::json::Record<mail::RequestDoc> {
  static constexpr std::string_view kName = "RequestDoc";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("id", &mail::RequestDoc::Id),
                      platform::json::Field("requestId", &mail::RequestDoc::RequestId),
                      platform::json::Field("mails", &mail::RequestDoc::Mails));
};

namespace mail {
namespace {

RequestDoc Document(const queue::RequestState& request) {
  RequestDoc doc;
  doc.Id = request.id;
  doc.RequestId = request.request_id;
  for (const queue::MailState& m : request.mails) {
    MailDoc& mail = doc.Mails.emplace_back();
    mail.Id = m.id;
    mail.CallbackParameter = m.callback;
    mail.To = m.to;
    mail.Status = m.status;
    mail.Attempts = m.attempts;
    // A next_attempt of 0 stands for no time, so it must not reach FormatTime as if it were one.
    if (m.next_attempt != 0) mail.NextAttemptAt = queue::FormatTime(m.next_attempt);
    mail.Reply.Code = static_cast<std::uint32_t>(m.code);
    mail.Reply.Text = m.text;
    mail.UpdatedAt = queue::FormatTime(m.updated);
  }
  return doc;
}

// The store comes by value so that the coroutine's frame shares ownership of it across every
// co_await; w and r are references and must outlive the awaitable.
boost::asio::awaitable<void> Serve(std::shared_ptr<queue::Store> store, platform::http::ResponseWriter& w,
                                   platform::http::Request& r) {
  // The min keeps substr from throwing on a path shorter than the prefix; the id is then empty and
  // ends in the 404.
  std::string id = r.path.substr(std::min(r.path.size(), kRequestsPath.size()));
  const bool cancel = r.method == "DELETE";
  if (!cancel && r.method != "GET" && r.method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD, DELETE");
    Refuse(w, 405, "method not allowed");
    co_return;
  }
  // Starts as a success holding no request, so an id that is empty or contains a slash skips the
  // store and falls through to the 404.
  platform::Result<std::optional<queue::RequestState>> found = std::optional<queue::RequestState>();
  if (id.empty() || id.find('/') != std::string::npos) {
    // no such request
  } else if (cancel) {
    found = co_await store->Cancel(id, queue::NowMs());
  } else {
    found = co_await store->Find(id);
  }
  // Must come before the test of *found, since a failed result holds no optional to read.
  if (!found.ok()) {
    std::string text = "queue store unreachable: " + found.error().text();
    platform::log::Write(text);
    Refuse(w, 503, std::move(text));
    co_return;
  }
  if (!*found) {
    Refuse(w, 404, "no queued request with this id");
    co_return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.Write(platform::json::Encode(Document(**found)));
}

}  // namespace

boost::asio::awaitable<void> RequestsHandler::operator()(platform::http::ResponseWriter& w,
                                                         platform::http::Request& r) const {
  return Serve(store_, w, r);
}

}  // namespace mail
