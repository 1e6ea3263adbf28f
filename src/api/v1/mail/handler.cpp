#include "api/v1/mail/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/mail/address.h"
#include "api/v1/mail/submission.h"
#include "models/mail.h"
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
// senderPassword replaced by "" so that no password reaches the log.
std::string BlankPasswords(std::string_view body, const std::vector<Range>& passwords) {
  std::string out;
  out.reserve(body.size());
  std::size_t at = 0;
  for (const Range& r : passwords) {
    out.append(body.substr(at, r.begin - at));
    out.append("\"\"");
    at = r.end;
  }
  out.append(body.substr(at));
  return out;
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

// One mail that passed the address test, and where its outcome goes.
struct Mail {
  models::MailInputObj* input;
  std::vector<std::string> to;
  bool useTLS;
  models::MailResultOutputObj* outcome;
};

boost::asio::awaitable<void> DeliverOne(const Channel& channel, Mail& mail) {
  models::MailInputObj& input = *mail.input;
  Delivery delivery = co_await sendSMTPMail(
      channel, input.SenderMail, std::move(mail.to), std::move(input.Subject),
      std::move(input.Content), mail.useTLS, input.SenderMail, std::move(input.SenderPassword),
      std::move(input.SenderMailServer), input.CallbackParameter);
  Outcome outcome = Outcome::kSent;
  if (delivery.error.failed()) {
    platform::log::Printf("Index: {} ,send mail error : {} \n", input.CallbackParameter,
                          delivery.error.text());
    mail.outcome->ErrorCode = "1";
    mail.outcome->ErrorMessage = "error: " + delivery.error.text();
    outcome = delivery.refused() ? Outcome::kRefused : Outcome::kFailed;
  }
  if (Observer* observer = channel.observer(); observer != nullptr) observer->MailDone(outcome);
}

// Delivers the mails over up to channel.parallel() tasks at once, all on
// this request's executor (so they share the list without a lock); each
// mail's outcome goes to its own place, and one's failure stops no other.
boost::asio::awaitable<void> DeliverTogether(const Channel& channel, std::vector<Mail>& mails) {
  namespace asio = boost::asio;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t next = 0;
  std::size_t running = std::min(channel.parallel(), mails.size());
  std::exception_ptr failure;
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  auto worker = [&channel, &mails, &next]() -> asio::awaitable<void> {
    for (;;) {
      if (next == mails.size()) break;
      Mail& mail = mails[next++];
      co_await DeliverOne(channel, mail);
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

// The request's coroutine holds its own reference to the channel: it must
// not depend on the handler object that started it, which may be a
// temporary.
boost::asio::awaitable<void> Serve(std::shared_ptr<const Channel> channel,
                                   platform::http::ResponseWriter& w, platform::http::Request& r) {
  models::MailResultObj result;

  // A broken read is not reported: what arrived is the body, and a body cut
  // short inside its JSON value fails to decode below.
  platform::http::Body body = co_await r.ReadBody(kMaxBodyBytes);
  // A client that stalled inside its body is not served: no reply can reach
  // it, and part of a body is not what it asked for.
  if (body.abandoned) co_return;
  if (body.over_limit) {
    std::string text = fmt::format("request body exceeds {} bytes", kMaxBodyBytes);
    platform::log::Printf("Param body refused : {}", text);
    result.ResultCode = "1";
    result.ResultMessage = std::move(text);
    Reply(w, result);
    co_return;
  }

  models::MailRequestObj request;
  std::vector<Range> passwords;
  platform::json::DecodeOptions options;
  options.on_field = [&passwords](std::string_view record, std::string_view key,
                                  std::size_t begin, std::size_t end) {
    if (record == platform::json::Record<models::MailInputObj>::kName && key == "senderPassword") {
      passwords.push_back({begin, end});
    }
  };
  if (platform::Error error = platform::json::Decode(body.data, request, options); error.failed()) {
    platform::log::Printf("Param json unmarshal error : {} \n", error.text());
    result.ResultCode = "1";
    result.ResultMessage = "Param json unmarshal error : " + error.text();
    // No content type: the server labels this body by sniffing it.
    w.Write(platform::json::Encode(result));
    co_return;
  }
  platform::log::Printf("Send mail param: {} \n", BlankPasswords(body.data, passwords));

  if (request.Inputs.empty()) {
    result.ResultCode = "1";
    result.ResultMessage = "Inputs list is null";
    Reply(w, result);
    co_return;
  }

  std::vector<models::MailResultOutputObj>& outputs = result.Results.Outputs;
  outputs.reserve(request.Inputs.size());
  Observer* observer = channel->observer();
  // With session reuse the mails go out together, once all have been tested.
  const bool together = channel->parallel() > 1;
  std::vector<Mail> deferred;
  for (models::MailInputObj& input : request.Inputs) {
    models::MailResultOutputObj& outcome = outputs.emplace_back();
    outcome.CallbackParameter = input.CallbackParameter;
    outcome.ErrorCode = "0";

    bool useTLS = input.SSL == "Y" || input.SSL == "y";
    std::vector<std::string> to = RecipientList(input.To);

    auto invalid = std::find_if_not(to.begin(), to.end(), [](const std::string& address) {
      return verifyMailAddress(address);
    });
    if (invalid != to.end()) {
      std::string text =
          fmt::format("Index: {} ,mail: {} validate fail", input.CallbackParameter, *invalid);
      platform::log::Write(text);
      outcome.ErrorCode = "1";
      outcome.ErrorMessage = std::move(text);
      if (observer != nullptr) observer->MailDone(Outcome::kInvalidAddress);
      continue;
    }

    Mail mail{&input, std::move(to), useTLS, &outcome};
    if (together) {
      deferred.push_back(std::move(mail));
    } else {
      co_await DeliverOne(*channel, mail);
    }
  }
  if (!deferred.empty()) co_await DeliverTogether(*channel, deferred);

  // The last failure in the request's order is the request's message.
  for (const models::MailResultOutputObj& outcome : outputs) {
    if (outcome.ErrorCode != "0") result.ResultMessage = outcome.ErrorMessage;
  }
  result.ResultCode = result.ResultMessage.empty() ? "0" : "1";
  Reply(w, result);
}

}  // namespace

SendMailHandler::SendMailHandler(std::shared_ptr<const Channel> channel)
    : channel_(std::move(channel)) {}

boost::asio::awaitable<void> SendMailHandler::operator()(platform::http::ResponseWriter& w,
                                                         platform::http::Request& r) const {
  return Serve(channel_, w, r);
}

}  // namespace mail
