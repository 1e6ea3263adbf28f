// PLAIN authentication (RFC 4616) as a step of Client.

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

}  // namespace

asio::awaitable<Error> Client::Auth(const PlainAuth& auth) {
  if (Error e = co_await Hello(); e.failed()) co_return e;

  // Refusals before anything of the credentials leaves: the session ends.
  Error refused;
  if (!conn_->secure() && !IsLocalhost(host_)) {
    refused = Error("unencrypted connection");
  } else if (host_ != auth.host) {
    refused = Error("wrong host name");
  }
  if (refused.failed()) {
    co_await Quit();
    co_return refused;
  }

  std::string response;
  response.reserve(auth.identity.size() + auth.username.size() + auth.password.size() + 2);
  response.append(auth.identity).append(1, '\0').append(auth.username).append(1, '\0').append(auth.password);
  const std::string line = "AUTH PLAIN " + Base64Encode(response);
  Result<Reply> r = co_await conn_->Command(line, "AUTH", limits_.command);
  if (!r.ok()) co_return r.error();  // nothing sensible can follow a broken exchange

  Error failed;
  switch (r->code) {
    case 235:
      co_return Error();
    case 334: {
      // PLAIN sends everything in its first line, so any challenge is wrong.
      Result<std::string> challenge = Base64Decode(r->text);
      failed = challenge.ok() ? Error("unexpected server challenge") : challenge.error();
      break;
    }
    default:
      failed = Refusal(*r);
  }
  // Abandon the exchange; the replies do not change the outcome.
  co_await conn_->Command("*", "*", limits_.command);
  co_await Quit();
  co_return failed;
}

}  // namespace platform::smtp
