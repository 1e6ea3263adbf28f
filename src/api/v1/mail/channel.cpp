#include "api/v1/mail/channel.h"

#include <utility>

#include "platform/log/log.h"

namespace mail {

namespace {

platform::smtp::AuthMechanism Mechanism(const std::string& name) {
  if (name == "login") return platform::smtp::AuthMechanism::kLogin;
  if (name == "auto") return platform::smtp::AuthMechanism::kAuto;
  return platform::smtp::AuthMechanism::kPlain;  // "" and "plain"; the load refused the rest
}

}  // namespace

ChannelSettings ReadChannelSettings(const models::GlobalConfig* config) {
  ChannelSettings settings;

  // A missing or null mail section, or a null first sender, leaves nothing to
  // read; such a configuration switches the channel off like a disabled one.
  const models::MailConfig* mail = config && config->Mail ? &*config->Mail : nullptr;
  if (mail == nullptr || !mail->Enable || mail->Sender.empty() || !mail->Sender.front()) {
    platform::log::Write("init smtp mail fail,please check config file!");
    return settings;
  }

  settings.enable = true;
  const models::SenderConfig& sender = *mail->Sender.front();
  settings.defaultSenderName = sender.Name;
  // "default_server" is the placeholder of the shipped configuration: the
  // first sender then counts as not configured.
  if (!sender.Server.empty() && sender.Server != "default_server") {
    settings.defaultAuth =
        platform::smtp::PlainAuth{sender.Token, sender.User, sender.Password, sender.Server};
    settings.defaultServer = sender.Server;
    settings.defaultUser = sender.User;
  }
  if (!mail->EhloName.empty()) settings.client.local_name = mail->EhloName;
  settings.client.mechanism = Mechanism(mail->AuthMechanism);
  settings.standardHeaders = mail->StandardHeaders;
  platform::log::Write("init smtp mail done");
  return settings;
}

Channel::Channel(ChannelSettings settings, Observer* observer)
    : settings_(std::move(settings)), observer_(observer) {
  settings_.client.sessions = &sessions_;
}

Channel::~Channel() = default;

std::shared_ptr<Channel> NewChannel(const models::GlobalConfig* config, Observer* observer) {
  return std::make_shared<Channel>(ReadChannelSettings(config), observer);
}

}  // namespace mail
