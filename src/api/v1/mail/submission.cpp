#include "api/v1/mail/submission.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/implicit_tls.h"
#include "api/v1/mail/message.h"
#include "platform/log/log.h"
#include "platform/smtp/client.h"

namespace mail {

namespace {
bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
}  // namespace

boost::asio::awaitable<platform::Error> sendSMTPMail(
    std::string displayName, std::vector<std::string> to, std::string subject,
    std::string content, bool useTLS, std::string senderMail,
    std::string senderPassword, std::string senderServer, Observer* observer) {
  if (!mailEnable) co_return platform::Error("mail channel is disable");
  if (displayName.empty()) displayName = defaultSenderName;
  if (to.empty()) co_return platform::Error("param to is null");
  if (subject.empty()) co_return platform::Error("subject is empty");
  if (content.empty()) co_return platform::Error("content is empty");
  if (hasLineEnd(subject) || hasLineEnd(displayName)) {
    co_return platform::Error("smtp: A line must not contain CR or LF");
  }

  // The mail's own account counts only when it is complete; otherwise the
  // parts it gives are ignored and the default sender is used.
  std::optional<platform::smtp::PlainAuth> ownAuth;
  const platform::smtp::PlainAuth* auth;
  std::string server;
  std::string user;
  if (!senderMail.empty() && !senderServer.empty() && !senderPassword.empty()) {
    ownAuth = platform::smtp::PlainAuth{"", senderMail, std::move(senderPassword), senderServer};
    auth = &*ownAuth;
    server = std::move(senderServer);
    user = std::move(senderMail);
    platform::log::Printf("use param server:{} user:{} ", server, user);
  } else {
    if (defaultServer.empty() || defaultUser.empty()) {
      co_return platform::Error(
          "param sender server is empty and default config server is empty,no specify server");
    }
    platform::log::Write("use default config mail");
    auth = defaultAuth ? &*defaultAuth : nullptr;
    server = defaultServer;
    user = defaultUser;
  }

  const auto started = std::chrono::steady_clock::now();
  platform::Error delivered;
  if (useTLS) {
    delivered = co_await sendSMTPMailTLS(displayName, to, subject, content, auth, server, user);
  } else {
    std::string message = mailQQMessage(to, subject, content, displayName, user);
    delivered = co_await platform::smtp::SendMail(fmt::format("{}:25", server), auth,
                                                  std::move(user), std::move(to), std::move(message));
  }
  if (observer) {
    observer->SmtpDelivery(useTLS ? 465 : 25, std::chrono::steady_clock::now() - started);
  }
  co_return delivered;
}

}  // namespace mail
