/*
 * Rebuilds a stored mail's input from its JSON, puts the opened password back and sends it through
 * SendInput on the channel. Errors met before sending come back as a failed Delivery, without a
 * report to the channel's observer; once SendInput has run, its result is reported there.
 */
#include "api/v1/mail/queue_sender.h"

#include <utility>

#include "api/v1/mail/submission.h"
#include "models/mail.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"

namespace mail {

namespace {

Delivery Failure(std::string text) {
  Delivery d;
  d.error = platform::Error(std::move(text));
  return d;
}

}  // namespace

boost::asio::awaitable<Delivery> ChannelSender::Send(const queue::ClaimedMail& mail,
                                                     const platform::smtp::BeforeEnd& before_end) {
  const Channel& channel = *channel_;
  models::MailMimeInputObj input;
  if (platform::Error e = platform::json::Decode(mail.input, input); e.failed()) {
    co_return Failure("stored mail unreadable: " + e.text());
  }
  // The password is stored apart from the JSON, so it has to be restored before sending; an empty
  // secret means the mail had none.
  if (!mail.secret.empty()) {
    platform::Result<std::string> password = box_->Open(mail.secret);
    if (!password.ok()) co_return Failure("stored password: " + password.error().text());
    input.SenderPassword = std::move(*password);
  }
  const bool useTLS = input.SSL == "Y" || input.SSL == "y";
  std::vector<std::string> to = RecipientList(input.To);
  std::vector<std::string> cc, bcc;
  // Without the channel's `mime` setting, Cc and Bcc are ignored even if the stored mail has them.
  if (channel.settings().mime) {
    if (!input.Cc.empty()) cc = RecipientList(input.Cc);
    if (!input.Bcc.empty()) bcc = RecipientList(input.Bcc);
  }
  const std::string tag = input.CallbackParameter;
  Delivery delivery =
      co_await SendInput(channel, input, std::move(to), std::move(cc), std::move(bcc), useTLS, &before_end);
  Outcome outcome = Outcome::kSent;
  if (delivery.error.failed()) {
    platform::log::Printf("Index: {} ,send mail error : {} \n", tag, delivery.error.text());
    outcome = delivery.refused() ? Outcome::kRefused : Outcome::kFailed;
  }
  if (Observer* observer = channel.observer(); observer != nullptr) observer->MailDone(outcome);
  co_return delivery;
}

}  // namespace mail
