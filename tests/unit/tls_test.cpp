// Tests of the TLS client's addresses, connection and handshake failures.
// Certificate checks against real servers are in smtp_test.cpp, where a
// throw-away CA serves the STARTTLS and implicit-TLS exchanges.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/tls/client.h"

namespace platform::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SplitHostPort, SplitsAndRemovesBrackets) {
  struct Case {
    std::string addr;
    std::string host;  // empty with an error
    std::string port;
    std::string error;
  } cases[] = {
      {"mx.example.com:25", "mx.example.com", "25", ""},
      {"127.0.0.1:465", "127.0.0.1", "465", ""},
      {"[::1]:25", "::1", "25", ""},
      {"[fe80::1%lo]:25", "fe80::1%lo", "25", ""},
      {":25", "", "25", ""},
      {"mx.example.com", "", "", "address mx.example.com: missing port in address"},
      {"mx.example.com:25:25", "", "", "address mx.example.com:25:25: too many colons in address"},
      {"::1:25", "", "", "address ::1:25: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:25", "", "", "address [::1:25: missing ']' in address"},
      {"[::1]x:25", "", "", "address [::1]x:25: unexpected text after ']' in address"},
      {"a[b]:25", "", "", "address a[b]:25: unexpected bracket or colon in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<HostPort> r = SplitHostPort(c.addr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// Runs one coroutine to its end on an io_context of its own.
Error RunTask(asio::awaitable<Error> task) {
  asio::io_context io;
  std::optional<Error> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Error value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  return *out;
}

asio::awaitable<Error> DialOnly(std::string addr) {
  Result<boost::beast::tcp_stream> conn = co_await DialTCP(addr, std::chrono::seconds(10));
  co_return conn.ok() ? Error() : conn.error();
}

asio::awaitable<Error> DialTls(std::string addr, std::chrono::milliseconds handshake) {
  Result<Stream> conn = co_await Dial(addr, std::chrono::seconds(10), handshake);
  co_return conn.ok() ? Error() : conn.error();
}

std::string FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(a.local_endpoint().port());
}

TEST(DialTCP, FailuresNameTheAddressOrHost) {
  const std::string port = FreePort();  // nothing listens on it any more
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": connection refused"},
      {"mx.example.com:25:25",
       "dial tcp mx.example.com:25:25: address mx.example.com:25:25: too many colons in address"},
      // A service name unknown to the local services database: no traffic.
      {"127.0.0.1:no-such-service", "lookup 127.0.0.1: service not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTask(DialOnly(c.addr)).text(), c.error);
  }
}

TEST(Dial, HandshakeFailuresNameTheHost) {
  asio::io_context io;
  // Connections to this port complete in the kernel and then hear nothing.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string silent_port = std::to_string(silent.local_endpoint().port());

  // A plain SMTP server where TLS is expected.
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string plain_port = std::to_string(plain.local_endpoint().port());
  std::thread server([&] {
    tcp::socket s(io);
    plain.accept(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("220 mx.example ESMTP ready\r\n")), ec);
    char buf[512];
    while (!ec) s.read_some(asio::buffer(buf), ec);  // until the client gives up
  });

  EXPECT_EQ(RunTask(DialTls("127.0.0.1:" + silent_port, std::chrono::milliseconds(200))).text(),
            "tls handshake with 127.0.0.1: timed out");
  EXPECT_EQ(RunTask(DialTls("127.0.0.1:" + plain_port, std::chrono::seconds(10))).text(),
            "tls handshake with 127.0.0.1: wrong version number");
  server.join();
}

TEST(Handshake, EmptyNameIsRefusedBeforeAnythingIsSent) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  for (const std::string host : {"", "."}) {
    Error e = RunTask([&]() -> asio::awaitable<Error> {
      Result<boost::beast::tcp_stream> tcp = co_await DialTCP(addr, std::chrono::seconds(10));
      if (!tcp.ok()) co_return tcp.error();
      Stream stream(std::move(*tcp), ClientContext());
      co_return co_await Handshake(stream, host, std::chrono::seconds(10));
    }());
    EXPECT_EQ(e.text(), "tls handshake with " + host + ": no server name to check the certificate against");
  }
}

}  // namespace
}  // namespace platform::tls
