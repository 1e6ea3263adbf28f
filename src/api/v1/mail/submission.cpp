#include "api/v1/mail/submission.h"

#include <optional>
#include <string_view>
#include <utility>

#include "api/v1/mail/message.h"
#include "platform/log/log.h"
#include "platform/smtp/auth.h"

namespace mail {

namespace {

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Delivery Failure(const char* text) {
  Delivery d;
  d.error = platform::Error(text);
  return d;
}

constexpr const char kLineEnd[] = "smtp: A line must not contain CR or LF";

}  // namespace

boost::asio::awaitable<Delivery> sendSMTPMail(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag) {
  const ChannelSettings& settings = channel.settings();
  if (!settings.enable) co_return Failure("mail channel is disable");
  if (displayName.empty()) displayName = settings.defaultSenderName;
  if (to.empty()) co_return Failure("param to is null");
  if (subject.empty()) co_return Failure("subject is empty");
  if (content.empty()) co_return Failure("content is empty");
  if (hasLineEnd(subject) || hasLineEnd(displayName)) co_return Failure(kLineEnd);

  // The mail's own account counts only when it is complete; otherwise the
  // parts it gives are ignored and the default sender is used.
  std::optional<platform::smtp::PlainAuth> ownAuth;
  bool ownAccount = false;
  Relay relay;
  relay.implicitTls = useTLS;
  if (!senderMail.empty() && !senderServer.empty() && !senderPassword.empty()) {
    ownAuth = platform::smtp::PlainAuth{"", senderMail, std::move(senderPassword), senderServer};
    relay.auth = &*ownAuth;
    relay.server = std::move(senderServer);
    relay.user = std::move(senderMail);
    ownAccount = true;
    platform::log::Printf("use param server:{} user:{} ", relay.server, relay.user);
  } else {
    if (settings.defaultServer.empty() || settings.defaultUser.empty()) {
      co_return Failure(
          "param sender server is empty and default config server is empty,no specify server");
    }
    platform::log::Write("use default config mail");
    relay.auth = settings.defaultAuth ? &*settings.defaultAuth : nullptr;
    relay.server = settings.defaultServer;
    relay.user = settings.defaultUser;
    relay.starttlsPort = settings.defaultPort;
    relay.tokens = channel.tokens();
    relay.tokensWhenOffered = settings.tokensWhenOffered;
  }

  // On port 25 no connection is made for an envelope that cannot be sent;
  // on 465 the MAIL or RCPT step reports it under its own name.
  if (!useTLS) {
    if (hasLineEnd(relay.user)) co_return Failure(kLineEnd);
    for (const std::string& rcpt : to) {
      if (hasLineEnd(rcpt)) co_return Failure(kLineEnd);
    }
  }

  // Messages first, routes after: a route points at its message.
  std::vector<std::string> messages;
  messages.reserve(1 + (ownAccount ? 0 : settings.fallbacks.size()));
  messages.push_back(mailQQMessage(to, subject, content, displayName, relay.user, settings.message));
  std::vector<Route> routes;
  routes.push_back(Route{relay, &messages.front()});
  if (!ownAccount) {
    for (const FallbackRelay& f : settings.fallbacks) {
      Route route{relay, &messages.front()};
      route.relay.server = f.server;
      route.relay.starttlsPort = f.port;
      route.relay.auth = &f.auth;
      // The default account's OAuth2 tokens are for its own relay only: an
      // entry signs in with its own password.
      route.relay.tokens = nullptr;
      route.relay.tokensWhenOffered = false;
      // Relays refuse a sender that is not their account's.
      if (!f.user.empty() && f.user != relay.user) {
        if (!useTLS && hasLineEnd(f.user)) continue;
        route.relay.user = f.user;
        if (hasLineEnd(f.name)) continue;
        messages.push_back(mailQQMessage(to, subject, content, f.name, f.user, settings.message));
        route.message = &messages.back();
      }
      routes.push_back(std::move(route));
    }
  }
  co_return co_await channel.Deliver(routes, to, tag);
}

}  // namespace mail
