// The one-shot send over the step operations of Client.
#include "platform/smtp/client.h"
#include "platform/smtp/connection.h"

namespace platform::smtp {

namespace asio = boost::asio;

asio::awaitable<Error> SendMail(std::string addr, const PlainAuth* auth, std::string from,
                                std::vector<std::string> to, std::string message, Limits limits) {
  if (Error e = CheckLine(from); e.failed()) co_return e;
  for (const std::string& rcpt : to)
    if (Error e = CheckLine(rcpt); e.failed()) co_return e;

  Result<boost::beast::tcp_stream> conn = co_await tls::DialTCP(addr, limits.connect);
  if (!conn.ok()) co_return conn.error();
  // DialTCP succeeded, so the address splits; PLAIN checks this host.
  std::string host = tls::SplitHostPort(addr)->host;
  Result<Client> opened = co_await Client::Open(std::move(*conn), std::move(host), limits);
  if (!opened.ok()) co_return opened.error();
  Client& c = *opened;  // closes the connection on every way out

  if (Error e = co_await c.Hello(); e.failed()) co_return e;
  if (std::optional<std::string> starttls = co_await c.Extension("STARTTLS")) {
    if (Error e = co_await c.StartTLS(); e.failed()) co_return e;
  }
  if (auth != nullptr && c.extended()) {
    std::optional<std::string> offered = co_await c.Extension("AUTH");
    if (!offered) co_return Error("smtp: server doesn't support AUTH");
    if (Error e = co_await c.Auth(*auth); e.failed()) co_return e;
  }
  Transaction t = co_await c.Send(from, to, message);
  if (!t.ok()) co_return t.error;
  // The server has taken the mail: how the session then ends changes
  // nothing of that, and reporting it would make the caller send it again.
  co_await c.Quit();
  co_return Error();
}

}  // namespace platform::smtp
