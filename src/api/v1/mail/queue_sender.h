// ChannelSender: how the queue's worker sends a stored mail, through the
// mail route's channel (reuse, send rate, OAuth2, failover and mail.retry
// as for any mail), with the texts and log lines a mail of the route has.
// The stored fields are read back, and a sealed password opened, only for
// the attempt.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_SENDER_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_SENDER_H_

#include <memory>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/queue/secret_box.h"
#include "api/v1/mail/queue/worker.h"

namespace mail {

class ChannelSender : public queue::Sender {
 public:
  ChannelSender(std::shared_ptr<const Channel> channel, std::shared_ptr<const queue::SecretBox> box)
      : channel_(std::move(channel)), box_(std::move(box)) {}

  boost::asio::awaitable<Delivery> Send(const queue::ClaimedMail& mail,
                                        const platform::smtp::BeforeEnd& before_end) override;

 private:
  std::shared_ptr<const Channel> channel_;
  std::shared_ptr<const queue::SecretBox> box_;
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_SENDER_H_
