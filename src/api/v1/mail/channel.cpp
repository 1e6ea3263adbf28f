#include "api/v1/mail/channel.h"

#include "models/config.h"
#include "platform/log/log.h"

namespace mail {

bool mailEnable = false;
std::string defaultSenderName;
std::optional<platform::smtp::PlainAuth> defaultAuth;
std::string defaultServer;
std::string defaultUser;

void InitSmtpMail() {
  mailEnable = true;

  // A missing or null mail section, or a null first sender, leaves nothing to
  // read; such a configuration switches the channel off like a disabled one.
  std::shared_ptr<const models::GlobalConfig> config = models::Config();
  const models::MailConfig* mail = config && config->Mail ? &*config->Mail : nullptr;
  if (mail == nullptr || !mail->Enable || mail->Sender.empty() || !mail->Sender.front()) {
    mailEnable = false;
    platform::log::Write("init smtp mail fail,please check config file!");
    return;
  }

  const models::SenderConfig& sender = *mail->Sender.front();
  defaultSenderName = sender.Name;
  // "default_server" is the placeholder of the shipped configuration: the
  // first sender then counts as not configured.
  if (!sender.Server.empty() && sender.Server != "default_server") {
    defaultAuth = platform::smtp::PlainAuth{sender.Token, sender.User, sender.Password, sender.Server};
    defaultServer = sender.Server;
    defaultUser = sender.User;
  }
  platform::log::Write("init smtp mail done");
}

}  // namespace mail
