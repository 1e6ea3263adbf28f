#include "api/v1/mail/channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <utility>

#include "api/v1/mail/delivery/retry_rules.h"
#include "api/v1/mail/delivery/session_pool.h"
#include "api/v1/mail/limits/sliding_window_rate.h"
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
  settings.maxHeaders = mail->MaxHeaders;
  settings.client.size_limit = mail->Mime;
  settings.client.smtputf8 = mail->Mime;
  settings.rate = mail->Rate;
  settings.retry = mail->Retry;
  if (mail->Failover) {
    for (std::size_t i = 1; i < mail->Sender.size(); ++i) {
      if (!mail->Sender[i]) continue;  // the load refuses these with failover
      const models::SenderConfig& s = *mail->Sender[i];
      settings.fallbacks.push_back(
          {s.Name, s.Server, s.User, platform::smtp::PlainAuth{s.Token, s.User, s.Password, s.Server},
           static_cast<int>(s.Port)});
    }
  }
  platform::log::Write("init smtp mail done");
  return settings;
}

namespace {

// A mail of its own session: once the relay has accepted the end of data,
// nothing that happens to QUIT changes its outcome, and nobody waits for it.
boost::asio::awaitable<Delivery> DeliverAlone(const Relay& relay,
                                              const platform::smtp::ClientOptions& options,
                                              const std::vector<std::string>& to,
                                              const std::string& message, const MailHooks& hooks) {
  const platform::smtp::Limits limits;
  Delivery failure;
  platform::Result<platform::smtp::Client> opened =
      co_await OpenSession(relay, options, limits, failure);
  if (!opened.ok()) co_return failure;
  if (hooks.before_mail) {
    platform::Error refused = co_await hooks.before_mail();
    if (refused.failed()) {
      boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
      QuitLater(std::move(*opened), executor);
      co_return Delivery{refused};
    }
  }
  platform::smtp::Transaction t = co_await opened->Send(relay.user, to, message, relay.before_end);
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

Channel::Channel(ChannelSettings settings, Observer* observer, std::shared_ptr<SendRate> rate,
                 platform::oauth2::Observer* tokenObserver,
                 std::unique_ptr<platform::oauth2::TokenSource> tokenSource)
    : settings_(std::move(settings)), observer_(observer) {
  settings_.client.sessions = &sessions_;
  if (settings_.oauth2 && settings_.defaultAuth) {
    const models::OAuth2Config& o = *settings_.oauth2;
    if (!tokenSource) {
      // The load checked the URL.
      platform::Result<platform::https::Url> url = platform::https::ParseUrl(o.TokenUrl);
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
  if (settings_.rate) {
    rate_ = std::move(rate);
    if (!rate_) {
      SlidingWindowRate::Options o;
      o.mails = settings_.rate->Mails;
      o.window = std::chrono::seconds(settings_.rate->Seconds);
      o.max_wait = std::chrono::seconds(settings_.rate->MaxWaitSeconds);
      o.max_accounts = settings_.rate->MaxAccounts;
      rate_ = std::make_shared<SlidingWindowRate>(o);
    }
  }
}

Channel::~Channel() = default;

boost::asio::awaitable<Delivery> Channel::Try(const Route& route,
                                              const std::vector<std::string>& to, bool fresh,
                                              const MailHooks& hooks) const {
  if (pool_) co_return co_await pool_->Deliver(route.relay, to, *route.message, fresh, &hooks);
  co_return co_await DeliverAlone(route.relay, settings_.client, to, *route.message, hooks);
}

namespace {

// The send rate's turn, counted where the relay counts: right before the
// mail's MAIL goes out on a ready session. The mail's first try begins
// with its first turn.
boost::asio::awaitable<platform::Error> TakeTurn(
    SendRate& rate, const std::string& account, std::chrono::seconds max_wait, bool& no_turn,
    std::optional<SendRate::Clock::time_point>& first_try) {
  const SendRate::Clock::time_point deadline = SendRate::Clock::now() + max_wait;
  platform::Error turn = co_await rate.Take(account, deadline);
  if (turn.ok()) {
    if (!first_try) first_try = SendRate::Clock::now();
    co_return turn;
  }
  no_turn = true;
  co_return turn.Wrap("send rate limit: ");
}

double Jitter() {
  std::random_device random;
  return std::uniform_real_distribution<double>(0.8, 1.2)(random);
}

}  // namespace

boost::asio::awaitable<Delivery> Channel::Deliver(const std::vector<Route>& routes,
                                                  const std::vector<std::string>& to,
                                                  const std::string& tag) const {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const models::RetryConfig* retry = settings_.retry ? &*settings_.retry : nullptr;
  const std::uint32_t attempts = retry != nullptr ? retry->Attempts : 1;
  std::optional<Clock::time_point> first_try;
  Delivery delivery;
  bool done = false;
  for (std::size_t i = 0; i < routes.size() && !done; ++i) {
    const Route& route = routes[i];
    // Only the send rate reads it: without one, no mail pays for it.
    const std::uint32_t port = static_cast<std::uint32_t>(route.relay.port());
    const std::string account =
        rate_ ? AccountKey(route.relay.server, port, route.relay.user) : std::string();
    bool no_turn = false;
    MailHooks hooks;
    if (rate_) {
      const std::chrono::seconds max_wait(settings_.rate->MaxWaitSeconds);
      hooks.before_mail = [this, &account, max_wait, &no_turn, &first_try] {
        return TakeTurn(*rate_, account, max_wait, no_turn, first_try);
      };
    }
    for (std::uint32_t n = 1;; ++n) {
      const Clock::time_point tried = Clock::now();
      delivery = co_await Try(route, to, n > 1, hooks);
      if (no_turn) {
        done = true;  // nothing was sent: no other relay is tried either
        break;
      }
      if (delivery.error.ok()) {
        done = true;
        break;
      }
      if (!first_try) first_try = tried;  // without a send rate, or no turn reached
      const Verdict verdict = Judge(delivery);
      if (verdict == Verdict::kMaybeDelivered) {
        if (retry != nullptr) {
          platform::log::Printf("Index: {} ,not retried, it may have been delivered: {}\n", tag,
                                delivery.error.text());
        }
        done = true;
        break;
      }
      if (verdict != Verdict::kRetry || n >= attempts) break;
      const std::chrono::milliseconds delay = RetryDelay(retry->FirstDelaySeconds, n, Jitter());
      if (Clock::now() + delay - *first_try > std::chrono::seconds(retry->MaxSeconds)) break;
      // The relay's wall holds for every mail of the account, not this one only.
      if (rate_ && Throttling(delivery.error)) rate_->Pause(account, Clock::now() + delay);
      platform::log::Printf("Index: {} ,retry {} of {} in {:.1f} s after: {}\n", tag, n,
                            attempts - 1, static_cast<double>(delay.count()) / 1000.0,
                            delivery.error.text());
      if (observer_ != nullptr) observer_->MailRetried();
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (done || i + 1 == routes.size() || !Unreachable(delivery)) break;
    platform::log::Printf("Index: {} ,failover to {} after: {}\n", tag, routes[i + 1].relay.server,
                          delivery.error.text());
  }
  if (observer_ != nullptr) {
    observer_->SmtpDelivery(routes.front().relay.port(), Clock::now() - start);
  }
  co_return delivery;
}

std::shared_ptr<Channel> NewChannel(const models::GlobalConfig* config, Observer* observer,
                                    std::shared_ptr<SendRate> rate,
                                    platform::oauth2::Observer* tokenObserver,
                                    std::shared_ptr<const platform::dkim::Signer> dkim) {
  ChannelSettings settings = ReadChannelSettings(config);
  settings.dkim = std::move(dkim);
  return std::make_shared<Channel>(std::move(settings), observer, std::move(rate), tokenObserver);
}

}  // namespace mail
