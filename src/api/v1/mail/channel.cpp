#include "api/v1/mail/channel.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "api/v1/mail/session_pool.h"
#include "platform/log/log.h"
#include "platform/oauth2/http_token_source.h"

namespace mail {

namespace {

platform::smtp::AuthMechanism Mechanism(const std::string& name) {
  if (name == "login") return platform::smtp::AuthMechanism::kLogin;
  if (name == "auto") return platform::smtp::AuthMechanism::kAuto;
  // "", "plain", and "xoauth2" for a mail's own account, which has a
  // password only; the load refused the rest.
  return platform::smtp::AuthMechanism::kPlain;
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
    settings.defaultPort = static_cast<int>(sender.Port);
  }
  if (!mail->EhloName.empty()) settings.client.local_name = mail->EhloName;
  settings.client.mechanism = Mechanism(mail->AuthMechanism);
  const std::string& mechanism = mail->AuthMechanism;
  if (mail->OAuth2 && (mechanism.empty() || mechanism == "xoauth2" || mechanism == "auto")) {
    settings.oauth2 = mail->OAuth2;
    settings.tokensWhenOffered = mechanism == "auto";
  }
  settings.message.standard_headers = mail->StandardHeaders;
  settings.message.id_domain = mail->EhloName;
  settings.reuse = mail->Reuse;
  settings.mime = mail->Mime;
  settings.client.size_limit = mail->Mime;
  platform::log::Write("init smtp mail done");
  return settings;
}

namespace {

// A mail of its own session: once the relay has accepted the end of data,
// nothing that happens to QUIT changes its outcome, and nobody waits for it.
boost::asio::awaitable<Delivery> DeliverAlone(const Relay& relay,
                                              const platform::smtp::ClientOptions& options,
                                              const std::vector<std::string>& to,
                                              const std::string& message) {
  const platform::smtp::Limits limits;
  Delivery failure;
  platform::Result<platform::smtp::Client> opened =
      co_await OpenSession(relay, options, limits, failure);
  if (!opened.ok()) co_return failure;
  platform::smtp::Transaction t = co_await opened->Send(relay.user, to, message);
  Delivery delivery = TransactionDelivery(relay, t);
  // After a failure the connection closes without QUIT, as it always has.
  if (delivery.error.ok()) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    QuitLater(std::move(*opened), executor);
  }
  co_return delivery;
}

SessionPool::Options PoolOptions(const ChannelSettings& settings) {
  SessionPool::Options o;
  o.sessions = settings.reuse->Sessions;
  o.idle = std::chrono::seconds(settings.reuse->IdleSeconds);
  o.mails_per_session = settings.reuse->MailsPerSession;
  o.client = settings.client;
  // A session that carries many mails is worth a flight per mail: commands
  // go out together where the relay offers it. Without reuse the exchange
  // stays one command at a time.
  o.client.pipelining = true;
  o.client.chunking = true;
  return o;
}

}  // namespace

Channel::Channel(ChannelSettings settings, Observer* observer,
                 platform::oauth2::Observer* tokenObserver,
                 std::unique_ptr<platform::oauth2::TokenSource> tokenSource)
    : settings_(std::move(settings)), observer_(observer) {
  settings_.client.sessions = &sessions_;
  if (settings_.oauth2 && settings_.defaultAuth) {
    const models::OAuth2Config& o = *settings_.oauth2;
    if (!tokenSource) {
      // The load checked the URL.
      platform::Result<platform::oauth2::TokenUrl> url = platform::oauth2::ParseTokenUrl(o.TokenUrl);
      if (url.ok()) {
        platform::oauth2::Credentials credentials{o.ClientId, o.ClientSecret, o.Scope, o.RefreshToken};
        tokenSource =
            std::make_unique<platform::oauth2::HttpTokenSource>(std::move(*url), std::move(credentials));
      }
    }
    if (tokenSource) {
      platform::oauth2::TokenCache::Options options;
      options.observer = tokenObserver;
      tokens_ = std::make_unique<platform::oauth2::TokenCache>(std::move(tokenSource), std::move(options));
    }
  }
  if (settings_.reuse) pool_ = std::make_unique<SessionPool>(PoolOptions(settings_));
}

Channel::~Channel() = default;

boost::asio::awaitable<Delivery> Channel::Deliver(const Relay& relay,
                                                  const std::vector<std::string>& to,
                                                  const std::string& message) const {
  const auto start = std::chrono::steady_clock::now();
  Delivery delivery;
  if (pool_) {
    delivery = co_await pool_->Deliver(relay, to, message);
  } else {
    delivery = co_await DeliverAlone(relay, settings_.client, to, message);
  }
  if (observer_ != nullptr) {
    observer_->SmtpDelivery(relay.port(), std::chrono::steady_clock::now() - start);
  }
  co_return delivery;
}

std::shared_ptr<Channel> NewChannel(const models::GlobalConfig* config, Observer* observer,
                                    platform::oauth2::Observer* tokenObserver) {
  return std::make_shared<Channel>(ReadChannelSettings(config), observer, tokenObserver);
}

}  // namespace mail
