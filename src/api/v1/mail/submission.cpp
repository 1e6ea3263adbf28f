#include "api/v1/mail/submission.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "api/v1/mail/compose/attachments.h"
#include "api/v1/mail/compose/caller_headers.h"
#include "api/v1/mail/compose/mailbox.h"
#include "api/v1/mail/compose/message.h"
#include "api/v1/mail/compose/mime_message.h"
#include "api/v1/mail/compose/signing.h"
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

bool anyLineEnd(const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (hasLineEnd(s)) return true;
  }
  return false;
}

// Both forms of the mail: `mime` null for today's.
boost::asio::awaitable<Delivery> Submit(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag, MimeFields* mime,
    const platform::smtp::BeforeEnd* before_end) {
  const ChannelSettings& settings = channel.settings();
  if (!settings.enable) co_return Failure("mail channel is disable");
  if (displayName.empty()) displayName = settings.defaultSenderName;
  if (to.empty()) co_return Failure("param to is null");
  if (subject.empty()) co_return Failure("subject is empty");
  if (content.empty() && (mime == nullptr || mime->html.empty())) co_return Failure("content is empty");
  if (hasLineEnd(subject) || hasLineEnd(displayName)) co_return Failure(kLineEnd);
  std::vector<MimeAttachment> attachments;
  std::string callerHeaders;
  if (mime != nullptr) {
    if (anyLineEnd(mime->cc) || anyLineEnd(mime->bcc) || hasLineEnd(mime->replyTo)) {
      co_return Failure(kLineEnd);
    }
    // No 8-bit bytes in a header but those of an address that SMTPUTF8
    // carries (the session refuses it where the relay does not offer that).
    std::vector<std::string> replyTo;
    if (!mime->replyTo.empty()) replyTo.push_back(mime->replyTo);
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"to", &to}, {"cc", &mime->cc}, {"bcc", &mime->bcc}, {"replyTo", &replyTo}};
    for (const auto& [field, list] : lists) {
      for (const std::string& item : *list) {
        if (const char* fault = MailboxFault(item)) {
          Delivery d;
          d.error = platform::Error(fmt::format("{}: {}: {}", field, EnvelopeAddress(item), fault));
          co_return d;
        }
      }
    }
    platform::Result<std::string> fields = CallerHeaderLines(mime->headers, settings.maxHeaders);
    if (!fields.ok()) {
      Delivery d;
      d.error = fields.error();
      co_return d;
    }
    callerHeaders = std::move(*fields);
    platform::Result<std::vector<MimeAttachment>> read = ReadAttachments(mime->attachments);
    if (!read.ok()) {
      Delivery d;
      d.error = read.error();
      co_return d;
    }
    attachments = std::move(*read);
  }

  // The mail's own account counts only when it is complete; otherwise the
  // parts it gives are ignored and the default sender is used.
  std::optional<platform::smtp::PlainAuth> ownAuth;
  bool ownAccount = false;
  Relay relay;
  relay.implicitTls = useTLS;
  relay.before_end = before_end;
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

  // The envelope holds every recipient; the header only To and Cc.
  std::vector<std::string> envelope = to;
  std::optional<MimeMail> mimeMail;
  if (mime != nullptr) {
    envelope.clear();
    for (const std::vector<std::string>* list : {&to, &mime->cc, &mime->bcc}) {
      for (const std::string& item : *list) envelope.push_back(EnvelopeAddress(item));
    }
    if (!useTLS && anyLineEnd(envelope)) co_return Failure(kLineEnd);
    mimeMail = MimeMail{to,      std::move(mime->cc), std::move(mime->replyTo),
                        subject, content,             std::move(mime->html),
                        std::move(attachments), std::move(callerHeaders)};
  }
  MessageOptions mimeOptions = settings.message;
  mimeOptions.standard_headers = true;
  // The message as one account sends it. Building a MIME message uses up
  // its attachments, so every build but the last works on a copy.
  auto compose = [&](const std::string& name, const std::string& user, bool last) {
    if (!mimeMail) return mailQQMessage(to, subject, content, name, user, settings.message);
    if (last) return BuildMimeMessage(*mimeMail, name, user, mimeOptions);
    MimeMail copy = *mimeMail;
    return BuildMimeMessage(copy, name, user, mimeOptions);
  };
  // Signed here, once, so that every try of every route sends these bytes.
  platform::Error signFailure;
  auto build = [&](const std::string& name, const std::string& user, bool last) {
    std::string text = compose(name, user, last);
    if (!settings.dkim) return text;
    platform::Result<std::string> signed_ = SignedMessage(*settings.dkim, std::move(text), user);
    if (signed_.ok()) return std::move(signed_).value();
    signFailure = signed_.error();
    return std::string();
  };

  // Messages first, routes after: a route points at its message, and the
  // vector never grows past what it reserved.
  std::vector<std::string> messages;
  messages.reserve(1 + (ownAccount ? 0 : settings.fallbacks.size()));
  messages.emplace_back();  // the first relay's, built last
  std::vector<Route> routes;
  routes.push_back(Route{relay, &messages.front()});
  if (!ownAccount) {
    for (const FallbackRelay& f : settings.fallbacks) {
      Route route{relay, &messages.front()};
      route.relay.server = f.server;
      route.relay.auth = &f.auth;
      route.relay.starttlsPort = f.port;
      // The tokens are the default account's, for its relay only.
      route.relay.tokens = nullptr;
      route.relay.tokensWhenOffered = false;
      // Relays refuse a sender that is not their account's.
      if (!f.user.empty() && f.user != relay.user) {
        if (!useTLS && hasLineEnd(f.user)) continue;
        route.relay.user = f.user;
        if (hasLineEnd(f.name)) continue;
        messages.push_back(build(f.name, f.user, false));
        route.message = &messages.back();
      }
      routes.push_back(std::move(route));
    }
  }
  messages.front() = build(displayName, relay.user, true);
  if (signFailure.failed()) {
    Delivery d;
    d.error = signFailure;
    co_return d;
  }
  co_return co_await channel.Deliver(routes, envelope, tag);
}

}  // namespace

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

boost::asio::awaitable<Delivery> SendInput(const Channel& channel, models::MailMimeInputObj& input,
                                           std::vector<std::string> to, std::vector<std::string> cc,
                                           std::vector<std::string> bcc, bool useTLS,
                                           const platform::smtp::BeforeEnd* before_end) {
  MimeFields mime;
  MimeFields* fields = nullptr;
  if (channel.settings().mime) {
    mime.html = std::move(input.Html);
    mime.attachments = std::move(input.Attachments);
    mime.cc = std::move(cc);
    mime.bcc = std::move(bcc);
    mime.replyTo = std::move(input.ReplyTo);
    mime.headers = std::move(input.Headers);
    fields = &mime;
  }
  co_return co_await Submit(channel, input.SenderMail, std::move(to), std::move(input.Subject),
                            std::move(input.Content), useTLS, input.SenderMail,
                            std::move(input.SenderPassword), std::move(input.SenderMailServer),
                            input.CallbackParameter, fields, before_end);
}

boost::asio::awaitable<Delivery> sendSMTPMail(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag) {
  co_return co_await Submit(channel, std::move(displayName), std::move(to), std::move(subject),
                            std::move(content), useTLS, std::move(senderMail),
                            std::move(senderPassword), std::move(senderServer), std::move(tag),
                            nullptr, nullptr);
}

boost::asio::awaitable<Delivery> sendSMTPMail(
    const Channel& channel, std::string displayName, std::vector<std::string> to,
    std::string subject, std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, std::string tag, MimeFields mime) {
  co_return co_await Submit(channel, std::move(displayName), std::move(to), std::move(subject),
                            std::move(content), useTLS, std::move(senderMail),
                            std::move(senderPassword), std::move(senderServer), std::move(tag),
                            &mime, nullptr);
}

}  // namespace mail
