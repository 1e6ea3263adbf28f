#include "api/v1/mail/implicit_tls.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "api/v1/mail/message.h"
#include "platform/smtp/client.h"
#include "platform/tls/client.h"

namespace mail {

boost::asio::awaitable<platform::Error> sendSMTPMailTLS(
    const std::string& displayName, const std::vector<std::string>& to,
    const std::string& subject, const std::string& content,
    const platform::smtp::PlainAuth* auth, const std::string& server, const std::string& user,
    const platform::smtp::ClientOptions& options) {
  using platform::Error;
  const platform::smtp::Limits limits;

  platform::Result<platform::tls::Stream> conn =
      co_await platform::tls::Dial(fmt::format("{}:465", server), limits.connect, limits.handshake,
                                   options.sessions);
  if (!conn.ok()) co_return conn.error().Wrap("tls dial error: ");

  // The client owns the connection from here on and closes it when it goes
  // out of scope, so every return below closes it.
  platform::Result<platform::smtp::Client> opened =
      co_await platform::smtp::Client::Open(std::move(*conn), server, limits, options);
  if (!opened.ok()) co_return opened.error().Wrap("smtp new client error: ");
  platform::smtp::Client& client = *opened;

  // A failed greeting reads as "no AUTH"; Mail then reports the HELO error.
  std::optional<std::string> offered;
  if (auth != nullptr) offered = co_await client.Extension("AUTH");
  if (offered) {
    if (Error err = co_await client.Auth(*auth); err.failed()) {
      co_return err.Wrap("client auth error: ");
    }
  }
  // Each failure names its step; a refused end of data means the server did
  // not take the mail, so it fails the delivery as on port 25.
  platform::smtp::Transaction t =
      co_await client.Send(user, to, mailQQMessage(to, subject, content, displayName, user));
  switch (t.step) {
    case platform::smtp::Step::kNone: break;
    case platform::smtp::Step::kMail: co_return t.error.Wrap("client mail set from error: ");
    case platform::smtp::Step::kRcpt: co_return t.error.Wrap(fmt::format("client rcpt {} error: ", t.rcpt));
    case platform::smtp::Step::kData: co_return t.error.Wrap("client data init error: ");
    case platform::smtp::Step::kMessage:
    case platform::smtp::Step::kEndOfData: co_return t.error.Wrap("write message error: ");
  }
  if (Error err = co_await client.Quit(); err.failed()) {
    co_return err.Wrap("client quit error: ");
  }
  co_return Error();
}

}  // namespace mail
