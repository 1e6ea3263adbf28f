// Authentication as a step of Client: PLAIN (RFC 4616), LOGIN and XOAUTH2.

#include <algorithm>
#include <cctype>

#include "platform/smtp/base64.h"
#include "platform/smtp/client.h"
#include "platform/smtp/connection.h"

namespace platform::smtp {

namespace asio = boost::asio;

namespace {

// Servers on the local machine may be sent credentials in the clear.
bool IsLocalhost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Whether the AUTH entry's parameters name `mechanism` (any letter case).
bool Lists(std::string_view params, std::string_view mechanism) {
  while (!params.empty()) {
    const std::size_t blank = params.find(' ');
    const std::string_view name = params.substr(0, blank);
    if (name.size() == mechanism.size() &&
        std::equal(name.begin(), name.end(), mechanism.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return true;
    }
    if (blank == std::string_view::npos) break;
    params.remove_prefix(blank + 1);
  }
  return false;
}

// A refused reply as Auth reports it: a challenge (334) fails with its
// decoding error, else with "unexpected server challenge"; another code
// with the reply, and its code.
Error AuthRefusal(const Reply& r) {
  if (r.code == 334) {
    Result<std::string> challenge = Base64Decode(r.text);
    return challenge.ok() ? Error("unexpected server challenge") : challenge.error();
  }
  return Refusal(r);
}

// LOGIN's prompt before each credential: a 334 whose text decodes; what it
// says ("Username:") is not relied upon.
Error Prompt(const Reply& r) {
  if (r.code != 334) return Refusal(r);
  Result<std::string> prompt = Base64Decode(r.text);
  return prompt.ok() ? Error() : prompt.error();
}

}  // namespace

asio::awaitable<Error> Client::Auth(const PlainAuth& auth) {
  if (Error e = co_await Hello(); e.failed()) co_return e;

  // Refusals before anything of the credentials leaves: the session ends.
  if (Error refused = CheckCredentialsHost(auth.host); refused.failed()) {
    co_await Quit();
    co_return refused;
  }

  AuthMechanism mechanism = options_.mechanism;
  if (mechanism == AuthMechanism::kAuto) {
    const std::string offered = ext_ ? ext_->Find("AUTH").value_or("") : "";
    const bool login = !Lists(offered, "PLAIN") && Lists(offered, "LOGIN");
    mechanism = login ? AuthMechanism::kLogin : AuthMechanism::kPlain;
  }
  if (mechanism == AuthMechanism::kLogin) co_return co_await AuthLogin(auth);
  co_return co_await AuthPlain(auth);
}

Error Client::CheckCredentialsHost(std::string_view host) const {
  if (!conn_->secure() && !IsLocalhost(host_)) return Error("unencrypted connection");
  if (host_ != host) return Error("wrong host name");
  return Error();
}

asio::awaitable<bool> Client::OffersAuth(std::string_view mechanism) {
  const std::string name(mechanism);
  if (Error e = co_await Hello(); e.failed() || !ext_) co_return false;
  const std::optional<std::string> offered = ext_->Find("AUTH");
  co_return offered && Lists(*offered, name);
}

asio::awaitable<Error> Client::AuthXOAuth2(const BearerAuth& auth) {
  if (Error e = co_await Hello(); e.failed()) co_return e;
  if (Error refused = CheckCredentialsHost(auth.host); refused.failed()) {
    co_await Quit();
    co_return refused;
  }
  std::string response;
  response.reserve(auth.username.size() + auth.token.size() + 22);
  response.append("user=").append(auth.username).append("\x01" "auth=Bearer ").append(auth.token).append("\x01\x01");
  const std::string line = "AUTH XOAUTH2 " + Base64Encode(response);
  Result<Reply> r = co_await conn_->Command(line, "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();
  if (r->code == 235) co_return Error();
  if (r->code != 334) co_return Refusal(*r);
  // The challenge describes the failure in JSON; the mechanism wants an
  // empty response, after which the server gives its final reply.
  r = co_await conn_->Command("", "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();
  if (r->code == 235) co_return Error();
  co_return Refusal(*r);
}

asio::awaitable<Error> Client::AuthPlain(const PlainAuth& auth) {
  std::string response;
  response.reserve(auth.identity.size() + auth.username.size() + auth.password.size() + 2);
  response.append(auth.identity).append(1, '\0').append(auth.username).append(1, '\0').append(auth.password);
  const std::string line = "AUTH PLAIN " + Base64Encode(response);
  Result<Reply> r = co_await conn_->Command(line, "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();  // nothing sensible can follow a broken exchange
  // PLAIN sends everything in its first line, so any challenge is wrong.
  if (r->code == 235) co_return Error();
  co_return co_await Abandon(AuthRefusal(*r));
}

asio::awaitable<Error> Client::AuthLogin(const PlainAuth& auth) {
  // The identity has no place in LOGIN; the user name and the password go
  // one line each, after the server's prompt for it.
  Result<Reply> r = co_await conn_->Command("AUTH LOGIN", "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();
  if (Error e = Prompt(*r); e.failed()) co_return co_await Abandon(std::move(e));

  r = co_await conn_->Command(Base64Encode(auth.username), "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();
  if (Error e = Prompt(*r); e.failed()) co_return co_await Abandon(std::move(e));

  r = co_await conn_->Command(Base64Encode(auth.password), "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();
  if (r->code == 235) co_return Error();
  co_return co_await Abandon(AuthRefusal(*r));
}

asio::awaitable<Error> Client::Abandon(Error failure) {
  // Cancels the exchange; the replies do not change the outcome.
  co_await conn_->Command("*", "*", limits_.command);
  co_await Quit();
  co_return failure;
}

}  // namespace platform::smtp
