// The mail channel: whether mail may be sent at all, the default sender, and
// how the SMTP client and the message are to be made.
//
// ReadChannelSettings takes these from the configuration, once, before the
// HTTP listener opens, and logs "init smtp mail done", or "init smtp mail
// fail,please check config file!" when the channel stays off (disabled, no
// sender, no mail section, or a null first sender). A Channel holds them
// from then on and is never changed, so request tasks on every thread read
// it without a lock; whoever makes it (the HTTP set-up) hands it to the
// mail handler, which keeps it alive for as long as it serves.
#ifndef MAILNOTIFY_API_V1_MAIL_CHANNEL_H_
#define MAILNOTIFY_API_V1_MAIL_CHANNEL_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1/mail/compose/message.h"
#include "api/v1/mail/delivery/observer.h"
#include "api/v1/mail/limits/send_rate.h"
#include "api/v1/mail/delivery/session.h"
#include "models/config.h"
#include "platform/oauth2/token_cache.h"
#include "platform/smtp/auth.h"
#include "platform/smtp/client.h"
#include "platform/tls/session_cache.h"

namespace mail {

// A later sender entry: a fallback relay for the default account's mails.
struct FallbackRelay {
  std::string name;  // the From display name when `user` differs from the default's
  std::string server;
  std::string user;
  platform::smtp::PlainAuth auth;
  int port = 25;  // for mails without implicit TLS
};

struct ChannelSettings {
  bool enable = false;  // mail may be sent at all
  std::string defaultSenderName;  // the From display name of a mail without one
  // The default sender: its credentials, server and user. The server is
  // empty when the configuration names none (or its placeholder).
  std::optional<platform::smtp::PlainAuth> defaultAuth;
  std::string defaultServer;
  std::string defaultUser;
  int defaultPort = 25;  // the default sender's port for mails without implicit TLS
  // The greeting name and the AUTH mechanism of every SMTP session that
  // signs in with a password.
  platform::smtp::ClientOptions client;
  // The default sender's OAuth2 client (mail.oauth2): with it the default
  // account signs in with XOAUTH2, always, or with tokensWhenOffered
  // (mail.authMechanism "auto") when the relay lists it. Absent also when
  // mail.authMechanism asks for a password mechanism.
  std::optional<models::OAuth2Config> oauth2;
  bool tokensWhenOffered = false;
  // Date, Message-ID (under mail.ehloName, else the sender's domain),
  // MIME-Version and encoded words in every message, or today's form.
  MessageOptions message;
  // Sessions kept open and shared, and the mails of a request sent in
  // parallel; absent: a session per mail, one mail after another.
  std::optional<models::ReuseConfig> reuse;
  // mail.mime: the MIME fields of a request are read, every message is
  // built as MIME, and the relay's SIZE limit is respected.
  bool mime = false;
  // Mail starts per relay account; absent: no limit.
  std::optional<models::RateConfig> rate;
  // Temporary failures tried again; absent: every failure is final.
  std::optional<models::RetryConfig> retry;
  // With mail.failover, the later sender entries in order; else empty.
  std::vector<FallbackRelay> fallbacks;
};

// The settings of the stored configuration's mail section (null: none),
// with the log line above.
ChannelSettings ReadChannelSettings(const models::GlobalConfig* config);

class SessionPool;

// Where a mail may go, in order: its relay, then any fallback relays, each
// with the message as that relay's account sends it.
struct Route {
  Relay relay;
  const std::string* message;  // not owned
};

class Channel {
 public:
  // `observer` and `tokenObserver` (not owned, null for none) must outlive
  // the channel. The send rate, when settings.rate is given, is `rate`, or
  // one of this process (SlidingWindowRate) when that is null. `tokenSource`
  // is where the default account's tokens come from when settings.oauth2 is
  // set; null: the endpoint it names.
  explicit Channel(ChannelSettings settings, Observer* observer = nullptr,
                   std::shared_ptr<SendRate> rate = nullptr,
                   platform::oauth2::Observer* tokenObserver = nullptr,
                   std::unique_ptr<platform::oauth2::TokenSource> tokenSource = nullptr);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  const ChannelSettings& settings() const { return settings_; }
  bool enabled() const { return settings_.enable; }
  Observer* observer() const { return observer_; }

  // How many mails of one request may be on their way at once: 1 without
  // session reuse, else the sessions a relay and account may have.
  std::size_t parallel() const { return settings_.reuse ? settings_.reuse->Sessions : 1; }

  // Delivers one mail whose checks have passed: over a session of its own,
  // ended with QUIT in the background once the relay has the mail, or with
  // reuse over a shared session (session_pool.h). Reports the time taken to
  // the observer, by the first route's port.
  //
  // It goes along `routes` (at least one), under the send rate, the retry
  // rules and failover of the settings (retry_rules.h): every try takes a
  // turn of its account's send rate once its session is ready, right
  // before its MAIL goes out; a failure the rules allow is
  // tried again on a new session after its delay; a relay that cannot be
  // reached gives way to the next route. The outcome is the last try's.
  // Retries, moves and mails not retried because they may have been
  // delivered are logged under "Index: `tag` ,".
  boost::asio::awaitable<Delivery> Deliver(const std::vector<Route>& routes,
                                           const std::vector<std::string>& to,
                                           const std::string& tag) const;

  // The shared sessions; null without reuse.
  const SessionPool* pool() const { return pool_.get(); }

  // The default account's tokens, shared by all its sessions; null without
  // settings().oauth2 or without a default sender.
  platform::oauth2::TokenCache* tokens() const { return tokens_.get(); }

 private:
  ChannelSettings settings_;
  Observer* observer_;
  // The TLS sessions of every SMTP session's handshake (thread-safe);
  // settings_.client points at it.
  platform::tls::SessionCache sessions_;
  std::unique_ptr<SessionPool> pool_;
  std::unique_ptr<platform::oauth2::TokenCache> tokens_;
  std::shared_ptr<SendRate> rate_;  // null without settings_.rate

  // One try over `route`, on a new session when `fresh`.
  boost::asio::awaitable<Delivery> Try(const Route& route, const std::vector<std::string>& to,
                                       bool fresh, const MailHooks& hooks) const;
};

// The channel of a configuration: ReadChannelSettings, then a Channel.
// `rate`, when not null, is the send rate instead of this process's own.
std::shared_ptr<Channel> NewChannel(const models::GlobalConfig* config, Observer* observer,
                                    std::shared_ptr<SendRate> rate = nullptr,
                                    platform::oauth2::Observer* tokenObserver = nullptr);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_CHANNEL_H_
