#include "api/v1/mail/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/mail/compose/address.h"
#include "api/v1/mail/idempotency/idempotency.h"
#include "api/v1/mail/submission.h"
#include "models/mail.h"
#include "platform/http/response.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace mail {

namespace {

// Larger bodies are refused without being kept in memory: a request holds
// every byte of its body until the reply, and the connections are not
// limited in number, so an unbounded body is an unbounded allocation.
constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

struct Range {
  std::size_t begin;
  std::size_t end;
};

// The body as decoded, with the raw value of every field bound to
// senderPassword replaced by "" so that no password reaches the log; in
// place, since a body may be large and "" is never longer than the value.
void BlankPasswordsInPlace(std::string& body, const std::vector<Range>& passwords) {
  if (passwords.empty()) return;
  char* d = body.data();
  std::size_t to = 0;
  std::size_t at = 0;
  for (const Range& r : passwords) {
    std::memmove(d + to, d + at, r.begin - at);
    to += r.begin - at;
    d[to++] = '"';
    d[to++] = '"';
    at = r.end;
  }
  std::memmove(d + to, d + at, body.size() - at);
  body.resize(to + (body.size() - at));
}

// Removes every "[" and "]", then cuts at every ",". Empty elements stay:
// they fail the address test, which is how an empty or malformed `to`
// reaches the caller.
std::vector<std::string> RecipientList(std::string_view to) {
  std::string bare;
  bare.reserve(to.size());
  for (char c : to) {
    if (c != '[' && c != ']') bare.push_back(c);
  }
  std::vector<std::string> list;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = bare.find(',', start);
    if (comma == std::string::npos) break;
    list.push_back(bare.substr(start, comma - start));
    start = comma + 1;
  }
  list.push_back(bare.substr(start));
  return list;
}

void Reply(platform::http::ResponseWriter& w, const models::MailResultObj& result) {
  w.SetHeader("Content-Type", "application/json");
  w.Write(platform::json::Encode(result));
}

// A reply of the route's shape with `status` and `message`, no outputs.
void Refuse(platform::http::ResponseWriter& w, int status, std::string message) {
  models::MailResultObj result;
  result.ResultCode = "1";
  result.ResultMessage = std::move(message);
  w.SetStatus(status);
  Reply(w, result);
}

// A keyed request's hold on its key: the outcomes an earlier run of it
// recorded, and where this run records its own.
struct Ledger {
  IdempotencyStore& store;
  std::string key;
  std::string token;
  std::map<std::size_t, std::string> recorded;
};

// One mail that passed the address test, and where its outcome goes.
struct Mail {
  models::MailMimeInputObj* input;
  std::vector<std::string> to;
  bool useTLS;
  models::MailResultOutputObj* outcome;
  std::vector<std::string> cc;   // with mail.mime
  std::vector<std::string> bcc;  // with mail.mime
  std::size_t index;             // in the request
};

// The outcome goes under the key before anything else happens: a replica
// that dies after this point has told its successor that this mail is done.
boost::asio::awaitable<void> RecordOutcome(Ledger* ledger, const Mail& mail) {
  if (ledger == nullptr) co_return;
  platform::Error error = co_await ledger->store.Record(
      ledger->key, ledger->token, mail.index,
      EncodeOutcome(mail.outcome->ErrorCode, mail.outcome->ErrorMessage));
  if (error.failed()) {
    platform::log::Printf("Index: {} ,idempotency record fail: {}", mail.input->CallbackParameter,
                          error.text());
  }
}

boost::asio::awaitable<void> DeliverOne(const Channel& channel, Mail& mail, Ledger* ledger) {
  models::MailMimeInputObj& input = *mail.input;
  Delivery delivery;
  if (channel.settings().mime) {
    MimeFields mime;
    mime.html = std::move(input.Html);
    mime.attachments = std::move(input.Attachments);
    mime.cc = std::move(mail.cc);
    mime.bcc = std::move(mail.bcc);
    mime.replyTo = std::move(input.ReplyTo);
    mime.headers = std::move(input.Headers);
    delivery = co_await sendSMTPMail(channel, input.SenderMail, std::move(mail.to),
                                     std::move(input.Subject), std::move(input.Content), mail.useTLS,
                                     input.SenderMail, std::move(input.SenderPassword),
                                     std::move(input.SenderMailServer), input.CallbackParameter,
                                     std::move(mime));
  } else {
    delivery = co_await sendSMTPMail(
        channel, input.SenderMail, std::move(mail.to), std::move(input.Subject),
        std::move(input.Content), mail.useTLS, input.SenderMail, std::move(input.SenderPassword),
        std::move(input.SenderMailServer), input.CallbackParameter);
  }
  Outcome outcome = Outcome::kSent;
  if (delivery.error.failed()) {
    platform::log::Printf("Index: {} ,send mail error : {} \n", input.CallbackParameter,
                          delivery.error.text());
    mail.outcome->ErrorCode = "1";
    mail.outcome->ErrorMessage = "error: " + delivery.error.text();
    outcome = delivery.refused() ? Outcome::kRefused : Outcome::kFailed;
  }
  if (Observer* observer = channel.observer(); observer != nullptr) observer->MailDone(outcome);
  co_await RecordOutcome(ledger, mail);
}

// Delivers the mails over up to channel.parallel() tasks at once, all on
// this request's executor (so they share the list without a lock); each
// mail's outcome goes to its own place, and one's failure stops no other.
boost::asio::awaitable<void> DeliverTogether(const Channel& channel, std::vector<Mail>& mails,
                                             Ledger* ledger) {
  namespace asio = boost::asio;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t running = std::min(channel.parallel(), mails.size());
  std::exception_ptr failure;
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  auto worker = [&channel, &mails, &next, ledger]() -> asio::awaitable<void> {
    for (;;) {
      if (next == mails.size()) break;
      Mail& mail = mails[next++];
      co_await DeliverOne(channel, mail, ledger);
    }
  };
  for (std::size_t i = running; i > 0; --i) {
    asio::co_spawn(executor, worker(), [&](std::exception_ptr e) {
      if (e && !failure) failure = e;
      if (--running == 0) done.cancel();
    });
  }
  while (running > 0) {
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (failure) std::rethrow_exception(failure);
}

// Answers the request whose body has been read; with a ledger, a mail
// whose outcome it holds is answered from it and not sent again.
boost::asio::awaitable<void> Answer(const Channel& channel, platform::http::Body& body,
                                    platform::http::ResponseWriter& w, Ledger* ledger) {
  models::MailResultObj result;
  if (body.over_limit) {
    std::string text = fmt::format("request body exceeds {} bytes", kMaxBodyBytes);
    platform::log::Printf("Param body refused : {}", text);
    result.ResultCode = "1";
    result.ResultMessage = std::move(text);
    Reply(w, result);
    co_return;
  }

  const bool mime = channel.settings().mime;
  models::MailMimeRequestObj request;
  std::vector<Range> passwords;
  platform::json::DecodeOptions options;
  options.on_field = [&passwords](std::string_view record, std::string_view key,
                                  std::size_t begin, std::size_t end) {
    if (record == platform::json::Record<models::MailInputObj>::kName && key == "senderPassword") {
      passwords.push_back({begin, end});
    }
  };
  // Without mail.mime the request is read as it always was: the MIME keys
  // are unknown keys, ignored whatever their values.
  platform::Error error;
  if (mime) {
    error = platform::json::Decode(body.data, request, options);
  } else {
    models::MailRequestObj plain;
    error = platform::json::Decode(body.data, plain, options);
    request.Inputs.resize(plain.Inputs.size());
    for (std::size_t i = 0; i < plain.Inputs.size(); ++i) {
      static_cast<models::MailInputObj&>(request.Inputs[i]) = std::move(plain.Inputs[i]);
    }
  }
  if (error.failed()) {
    platform::log::Printf("Param json unmarshal error : {} \n", error.text());
    result.ResultCode = "1";
    result.ResultMessage = "Param json unmarshal error : " + error.text();
    // No content type: the server labels this body by sniffing it.
    w.Write(platform::json::Encode(result));
    co_return;
  }
  {
    // The body itself is logged, and let go once logged: a large body is
    // not copied beside its decoded form.
    std::string& line = body.data;
    BlankPasswordsInPlace(line, passwords);
    platform::log::Write("Send mail param: ", line, " \n");
    std::string().swap(body.data);
  }

  if (request.Inputs.empty()) {
    result.ResultCode = "1";
    result.ResultMessage = "Inputs list is null";
    Reply(w, result);
    co_return;
  }

  std::vector<models::MailResultOutputObj>& outputs = result.Results.Outputs;
  outputs.reserve(request.Inputs.size());
  Observer* observer = channel.observer();
  // With session reuse the mails go out together, once all have been tested.
  const bool together = channel.parallel() > 1;
  std::vector<Mail> deferred;
  for (models::MailMimeInputObj& input : request.Inputs) {
    models::MailResultOutputObj& outcome = outputs.emplace_back();
    outcome.CallbackParameter = input.CallbackParameter;
    outcome.ErrorCode = "0";

    bool useTLS = input.SSL == "Y" || input.SSL == "y";
    std::vector<std::string> to = RecipientList(input.To);

    auto invalid = std::find_if_not(to.begin(), to.end(), [](const std::string& address) {
      return verifyMailAddress(address);
    });
    const std::string* failed = invalid != to.end() ? &*invalid : nullptr;
    // Cc and Bcc are lists like To, tested after it; "" is none.
    std::vector<std::string> cc, bcc;
    if (mime && failed == nullptr) {
      if (!input.Cc.empty()) cc = RecipientList(input.Cc);
      if (!input.Bcc.empty()) bcc = RecipientList(input.Bcc);
      for (const std::vector<std::string>* list : {&cc, &bcc}) {
        for (const std::string& address : *list) {
          if (failed == nullptr && !verifyMailAddress(address)) failed = &address;
        }
      }
      if (failed == nullptr && !input.ReplyTo.empty() && !verifyMailAddress(input.ReplyTo)) {
        failed = &input.ReplyTo;
      }
    }
    if (failed != nullptr) {
      std::string text =
          fmt::format("Index: {} ,mail: {} validate fail", input.CallbackParameter, *failed);
      platform::log::Write(text);
      outcome.ErrorCode = "1";
      outcome.ErrorMessage = std::move(text);
      if (observer != nullptr) observer->MailDone(Outcome::kInvalidAddress);
      continue;
    }

    const std::size_t index = outputs.size() - 1;
    if (ledger != nullptr) {
      auto recorded = ledger->recorded.find(index);
      if (recorded != ledger->recorded.end() &&
          DecodeOutcome(recorded->second, outcome.ErrorCode, outcome.ErrorMessage)) {
        continue;
      }
    }
    Mail mail{&input, std::move(to), useTLS, &outcome, std::move(cc), std::move(bcc), index};
    if (together) {
      deferred.push_back(std::move(mail));
    } else {
      co_await DeliverOne(channel, mail, ledger);
    }
  }
  if (!deferred.empty()) co_await DeliverTogether(channel, deferred, ledger);

  // The last failure in the request's order is the request's message.
  for (const models::MailResultOutputObj& outcome : outputs) {
    if (outcome.ErrorCode != "0") result.ResultMessage = outcome.ErrorMessage;
  }
  result.ResultCode = result.ResultMessage.empty() ? "0" : "1";
  Reply(w, result);
}

// Renews a claim's lease until stopped; shared with the request that
// holds the claim, which may end first.
struct LeaseRenewal {
  LeaseRenewal(const boost::asio::any_io_executor& executor, std::shared_ptr<IdempotencyStore> s,
               std::string k, std::string t)
      : timer(executor), store(std::move(s)), key(std::move(k)), token(std::move(t)) {}
  void Stop() {
    stopped = true;
    timer.cancel();
  }
  boost::asio::steady_timer timer;
  std::shared_ptr<IdempotencyStore> store;
  std::string key;
  std::string token;
  bool stopped = false;
};

boost::asio::awaitable<void> RenewLease(std::shared_ptr<LeaseRenewal> lease) {
  namespace asio = boost::asio;
  for (;;) {
    lease->timer.expires_after(kLeaseRenewal);
    co_await lease->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (lease->stopped) break;
    platform::Error error = co_await lease->store->Renew(lease->key, lease->token, kLeaseTime);
    if (error.failed()) platform::log::Println("idempotency lease renewal fail:", error.text());
  }
}

// Stops the renewal however the request ends.
struct StopRenewal {
  ~StopRenewal() { lease->Stop(); }
  std::shared_ptr<LeaseRenewal> lease;
};

void Count(const Channel& channel, KeyOutcome outcome) {
  if (Observer* observer = channel.observer(); observer != nullptr) observer->KeyedRequest(outcome);
}

// A request with a valid key: claimed, run and stored, or answered from
// what the key already holds.
boost::asio::awaitable<void> ServeKeyed(const Channel& channel,
                                        std::shared_ptr<IdempotencyStore> keys,
                                        LeaseTokens& tokens, std::string key,
                                        platform::http::Body& body,
                                        platform::http::ResponseWriter& w) {
  std::string token = tokens.Next();
  std::string digest = BodyDigest(body.data);
  platform::Result<KeyClaim> claim = platform::Error("no random bytes for a lease token");
  if (!token.empty() && !digest.empty()) {
    claim = co_await keys->Claim(key, std::move(digest), token, kLeaseTime);
  }
  if (!claim.ok()) {
    std::string text = "idempotency store unreachable: " + claim.error().text();
    platform::log::Write(text);
    Count(channel, KeyOutcome::kUnreachable);
    Refuse(w, 503, std::move(text));
    co_return;
  }
  switch (claim->kind) {
    case KeyClaim::Kind::kReplay:
      Count(channel, KeyOutcome::kReplayed);
      w.SetStatus(claim->reply.status);
      if (!claim->reply.contentType.empty()) w.SetHeader("Content-Type", claim->reply.contentType);
      w.SetHeader("Idempotent-Replayed", "true");
      w.Write(claim->reply.body);
      co_return;
    case KeyClaim::Kind::kRunning:
      Count(channel, KeyOutcome::kInFlight);
      Refuse(w, 409, "a request with this idempotency key is still running");
      co_return;
    case KeyClaim::Kind::kMismatch:
      Count(channel, KeyOutcome::kOtherBody);
      Refuse(w, 422, "idempotency key reused with a different request");
      co_return;
    case KeyClaim::Kind::kClaimed:
      break;
  }

  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto lease = std::make_shared<LeaseRenewal>(executor, keys, key, token);
  boost::asio::co_spawn(executor, RenewLease(lease), boost::asio::detached);
  platform::http::Reply reply;
  {
    StopRenewal stop{lease};
    Ledger ledger{*keys, key, token, std::move(claim->mails)};
    co_await Answer(channel, body, reply, &ledger);
  }
  StoredReply stored;
  stored.status = reply.status();
  if (const std::string* type = reply.Find("Content-Type"); type != nullptr) {
    stored.contentType = *type;
  }
  stored.body = reply.body();
  platform::Error finished = co_await keys->Finish(key, token, stored);
  if (finished.failed()) platform::log::Println("idempotency store fail:", finished.text());
  w.SetStatus(stored.status);
  if (!stored.contentType.empty()) w.SetHeader("Content-Type", stored.contentType);
  w.Write(stored.body);
}

// The request's coroutine holds its own references to the channel and the
// store: it must not depend on the handler object that started it, which
// may be a temporary.
boost::asio::awaitable<void> Serve(std::shared_ptr<const Channel> channel,
                                   std::shared_ptr<IdempotencyStore> keys,
                                   std::shared_ptr<LeaseTokens> tokens,
                                   platform::http::ResponseWriter& w, platform::http::Request& r) {
  std::optional<std::string> key;
  if (keys) {
    platform::Result<std::optional<std::string>> found = IdempotencyKeyOf(r);
    if (!found.ok()) {
      Refuse(w, 400, "invalid idempotency key: " + found.error().text());
      co_return;
    }
    key = std::move(found).value();
  }

  // A broken read is not reported: what arrived is the body, and a body cut
  // short inside its JSON value fails to decode below.
  platform::http::Body body = co_await r.ReadBody(kMaxBodyBytes);
  // A client that stalled inside its body is not served: no reply can reach
  // it, and part of a body is not what it asked for.
  if (body.abandoned) co_return;
  if (key) {
    co_await ServeKeyed(*channel, std::move(keys), *tokens, std::move(*key), body, w);
  } else {
    co_await Answer(*channel, body, w, nullptr);
  }
}

}  // namespace

SendMailHandler::SendMailHandler(std::shared_ptr<const Channel> channel,
                                 std::shared_ptr<IdempotencyStore> keys)
    : channel_(std::move(channel)),
      keys_(std::move(keys)),
      tokens_(keys_ ? std::make_shared<LeaseTokens>() : nullptr) {}

boost::asio::awaitable<void> SendMailHandler::operator()(platform::http::ResponseWriter& w,
                                                         platform::http::Request& r) const {
  return Serve(channel_, keys_, tokens_, w, r);
}

}  // namespace mail
