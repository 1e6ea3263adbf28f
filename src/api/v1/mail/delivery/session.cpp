#include "api/v1/mail/delivery/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "platform/tls/client.h"

namespace mail {

namespace {

using platform::Error;
using platform::Result;
using platform::smtp::Client;

// The code of a relay refusing the credentials (RFC 4954): for a token,
// most often one that has expired or was revoked.
constexpr int kBadCredentials = 535;

// Whether the session signs in with the token rather than the password,
// given whether the relay lists XOAUTH2.
bool UsesToken(const Relay& relay, bool offered) {
  if (relay.tokens == nullptr || relay.auth == nullptr) return false;
  return !relay.tokensWhenOffered || offered;
}

// XOAUTH2 with the account's token. Nothing is asked of the token endpoint
// unless the relay lists XOAUTH2 and may be sent credentials (AuthXOAuth2
// checks the host again, for any caller); a refused token is replaced
// once. `token_failure`, when given, tells the token's own failure.
boost::asio::awaitable<Error> SignInWithToken(Client& c, const Relay& relay, bool offered,
                                              bool* token_failure = nullptr) {
  Error refused;
  if (!offered) {
    refused = Error("smtp: server doesn't support AUTH XOAUTH2");
  } else {
    refused = c.CheckCredentialsHost(relay.auth->host);
  }
  if (refused.failed()) {
    co_await c.Quit();
    co_return refused;
  }
  for (int attempt = 1;; ++attempt) {
    Result<std::string> token = co_await relay.tokens->Get();
    if (!token.ok()) {
      // While the relay's refusals hold the tokens back, the cache answers
      // with the relay's reply, which is no failure of the token's own.
      const bool own = token.error().token_fault() != platform::TokenFault::kNone;
      if (token_failure != nullptr && own) *token_failure = true;
      co_await c.Quit();
      co_return token.error();
    }
    const platform::smtp::BearerAuth bearer{relay.auth->username, *token, relay.auth->host};
    Error e = co_await c.AuthXOAuth2(bearer);
    if (e.ok()) {
      relay.tokens->Accepted();
      co_return e;
    }
    if (e.reply_code() == kBadCredentials) relay.tokens->Refused(*token, e);
    if (e.reply_code() != kBadCredentials || attempt == 2) {
      co_await c.Quit();
      co_return e;
    }
  }
}

// Port 25 (or the sender's port): STARTTLS when offered, PLAIN (or the
// token) required when credentials are given and the server was greeted
// with EHLO; every failure as the client says it. OpenSession marks every
// failure of these two as one of opening the session.
boost::asio::awaitable<Result<Client>> OpenSubmission(const Relay& relay,
                                                      const platform::smtp::ClientOptions& options,
                                                      const platform::smtp::Limits& limits,
                                                      Delivery& failure) {
  const std::string addr = fmt::format("{}:{}", relay.server, relay.port());
  Result<boost::beast::tcp_stream> conn = co_await platform::tls::DialTCP(addr, limits.connect);
  if (!conn.ok()) {
    failure = Delivery{conn.error()};
    co_return conn.error();
  }
  // DialTCP succeeded, so the address splits; PLAIN checks this host.
  std::string host = platform::tls::SplitHostPort(addr)->host;
  Result<Client> opened = co_await Client::Open(std::move(*conn), std::move(host), limits, options);
  if (!opened.ok()) {
    failure = Delivery{opened.error()};
    co_return opened.error();
  }
  Client& c = *opened;  // closes the connection on every way out
  Error e = co_await c.Hello();
  if (e.ok()) {
    std::optional<std::string> starttls = co_await c.Extension("STARTTLS");
    if (starttls) e = co_await c.StartTLS();
  }
  if (e.ok() && relay.auth != nullptr && c.extended()) {
    std::optional<std::string> offered = co_await c.Extension("AUTH");
    bool xoauth2 = false;
    if (relay.tokens != nullptr) xoauth2 = co_await c.OffersAuth("XOAUTH2");
    if (UsesToken(relay, xoauth2)) {
      e = co_await SignInWithToken(c, relay, xoauth2);
    } else if (offered) {
      e = co_await c.Auth(*relay.auth);
    } else {
      e = Error("smtp: server doesn't support AUTH");
    }
  }
  if (e.failed()) {
    failure = Delivery{e};
    co_return e;
  }
  co_return std::move(opened);
}

// Port 465: TLS from the first byte, PLAIN only when the server offers AUTH;
// every failure named by its step.
boost::asio::awaitable<Result<Client>> OpenImplicitTls(const Relay& relay,
                                                       const platform::smtp::ClientOptions& options,
                                                       const platform::smtp::Limits& limits,
                                                       Delivery& failure) {
  Result<platform::tls::Stream> conn = co_await platform::tls::Dial(
      fmt::format("{}:465", relay.server), limits.connect, limits.handshake, options.sessions);
  if (!conn.ok()) {
    failure = Delivery{conn.error().Wrap("tls dial error: ")};
    co_return failure.error;
  }
  Result<Client> opened = co_await Client::Open(std::move(*conn), relay.server, limits, options);
  if (!opened.ok()) {
    failure = Delivery{opened.error().Wrap("smtp new client error: ")};
    co_return failure.error;
  }
  Client& c = *opened;
  // A failed greeting reads as "no AUTH"; the mail's MAIL step would then
  // report the HELO error, and so the session reports it under that name.
  std::optional<std::string> offered;
  if (relay.auth != nullptr) offered = co_await c.Extension("AUTH");
  bool xoauth2 = false;
  if (relay.tokens != nullptr) xoauth2 = co_await c.OffersAuth("XOAUTH2");
  if (c.extended() && UsesToken(relay, xoauth2)) {
    bool token_failure = false;
    if (Error e = co_await SignInWithToken(c, relay, xoauth2, &token_failure); e.failed()) {
      failure = Delivery{token_failure ? e : e.Wrap("client auth error: ")};
      co_return failure.error;
    }
  } else if (offered) {
    if (Error e = co_await c.Auth(*relay.auth); e.failed()) {
      failure = Delivery{e.Wrap("client auth error: ")};
      co_return failure.error;
    }
  }
  if (Error e = co_await c.Hello(); e.failed()) {
    failure = Delivery{e.Wrap("client mail set from error: ")};
    co_return failure.error;
  }
  co_return std::move(opened);
}

boost::asio::awaitable<void> Quit(Client client) {
  if (Error e = co_await client.Quit(); e.failed()) {
    platform::log::Printf("smtp quit {} error : {} \n", client.host(), e.text());
  }
}

// The failure of a transaction, named as the port's texts have it.
Delivery TransactionError(const Relay& relay, const platform::smtp::Transaction& t) {
  using platform::smtp::Step;
  if (t.ok()) return Delivery();
  if (!relay.implicitTls) return Delivery{t.error};
  // A refused end of data means the server did not take the mail, so it
  // fails the delivery as on port 25.
  switch (t.step) {
    case Step::kNone: break;
    case Step::kMail: return Delivery{t.error.Wrap("client mail set from error: ")};
    case Step::kRcpt:
      return Delivery{t.error.Wrap(fmt::format("client rcpt {} error: ", t.rcpt))};
    case Step::kData: return Delivery{t.error.Wrap("client data init error: ")};
    case Step::kMessage:
    case Step::kEndOfData: return Delivery{t.error.Wrap("write message error: ")};
  }
  return Delivery{t.error};
}

// A session that could not be opened failed while opening, whatever step.
Result<Client> Opening(Result<Client> opened, Delivery& failure) {
  if (!opened.ok()) failure.opening = true;
  return opened;
}

}  // namespace

void QuitLater(Client client, const boost::asio::any_io_executor& executor) {
  boost::asio::co_spawn(executor, Quit(std::move(client)), boost::asio::detached);
}

boost::asio::awaitable<Result<Client>> OpenSession(const Relay& relay,
                                                   const platform::smtp::ClientOptions& options,
                                                   const platform::smtp::Limits& limits,
                                                   Delivery& failure) {
  if (relay.implicitTls) {
    co_return Opening(co_await OpenImplicitTls(relay, options, limits, failure), failure);
  }
  co_return Opening(co_await OpenSubmission(relay, options, limits, failure), failure);
}

Delivery TransactionDelivery(const Relay& relay, const platform::smtp::Transaction& t) {
  Delivery d = TransactionError(relay, t);
  d.end_sent = !t.ok() && t.end_sent;
  if (t.ok()) d.reply = t.reply;
  return d;
}

}  // namespace mail
