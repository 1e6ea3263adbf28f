// Tests of the TLS client's addresses, connection and handshake failures,
// and of session resumption against an in-process TLS server whose
// certificates come from a throw-away CA made here. Certificate checks
// within SMTP exchanges are in smtp_test.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/client.h"
#include "platform/tls/session_cache.h"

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

// ---------------------------------------------------------------------------
// Session resumption

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

struct KeyAndCert {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
};

// A P-256 key and a certificate for it with subject CN=`cn` and the
// subject alternative names `san` (none if empty), signed by `issuer` or,
// when there is none, by itself; a CA's when `ca`.
KeyAndCert MakeCert(const std::string& cn, const std::string& san, const KeyAndCert* issuer,
                    bool ca = false) {
  static long serial = 1;
  KeyAndCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, signer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
  }
  if (!san.empty()) add(NID_subject_alt_name, san);
  X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// The throw-away CA, trusted through SSL_CERT_FILE (set before the shared
// client context is first built), a leaf it signed for two names and an
// address, and a self-signed certificate for the same names.
struct Pki {
  std::filesystem::path dir;
  KeyAndCert ca, leaf, self;
};

Pki& Certs() {
  static Pki pki = [] {
    Pki p;
    char tmpl[] = "/tmp/tls_test_XXXXXX";
    p.dir = mkdtemp(tmpl);
    p.ca = MakeCert("Test CA", "", nullptr, true);
    p.leaf = MakeCert("leaf", "DNS:localhost,DNS:mail.test,IP:127.0.0.1", &p.ca);
    p.self = MakeCert("localhost", "DNS:localhost,DNS:mail.test,IP:127.0.0.1", nullptr);
    const std::string ca_file = (p.dir / "ca.pem").string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, p.ca.cert.get());
    std::fclose(f);
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    return p;
  }();
  return pki;
}

class CertificatesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Certs(); }
  void TearDown() override { std::filesystem::remove_all(Certs().dir); }
};
const auto* const kCertificates = ::testing::AddGlobalTestEnvironment(new CertificatesEnvironment);

// A server context offering only `version` (TLS1_2_VERSION or
// TLS1_3_VERSION) with `cert`. TLS 1.3 servers send one ticket per
// connection, so the cache's counts are exact.
std::unique_ptr<asio::ssl::context> ServerContext(int version, const KeyAndCert& cert) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, version);
  SSL_CTX_set_max_proto_version(native, version);
  SSL_CTX_set_num_tickets(native, 1);
  SSL_CTX_use_certificate(native, cert.cert.get());
  SSL_CTX_use_PrivateKey(native, cert.key.get());
  return ctx;
}

// Accepts TLS connections on a free loopback port, on a thread of its
// own, with a context that may be shared with other servers (then a
// session one issued resumes on the other). Each connection: handshake,
// "hi\n", then reading until the client goes.
class TlsServer {
 public:
  explicit TlsServer(asio::ssl::context& ctx)
      : ctx_(ctx), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), ctx_);
    auto [hs] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    auto [wr, n] = co_await asio::async_write(s, asio::buffer("hi\n", 3), asio::as_tuple(asio::use_awaitable));
    if (wr) co_return;
    char buf[64];
    for (;;) {
      auto [rd, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rd) co_return;
    }
  }

  asio::ssl::context& ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Outcome {
  Error error;
  bool reused = false;
};

// One client connection to 127.0.0.1:`port` for the server name `name`,
// with `cache` (or none), reading the server's first line, which comes
// after a TLS 1.3 server's ticket. `offer`: a session set by hand instead.
Outcome Connect(const std::string& port, const std::string& name, SessionCache* cache,
                SSL_SESSION* offer = nullptr) {
  Outcome out;
  out.error = RunTask([&]() -> asio::awaitable<Error> {
    Result<boost::beast::tcp_stream> tcp = co_await DialTCP("127.0.0.1:" + port, std::chrono::seconds(10));
    if (!tcp.ok()) co_return tcp.error();
    Stream stream(std::move(*tcp), ClientContext());
    if (offer != nullptr) SSL_set_session(stream.native_handle(), offer);
    if (Error e = co_await Handshake(stream, name, cache, std::chrono::seconds(10)); e.failed())
      co_return e;
    out.reused = SSL_session_reused(stream.native_handle()) == 1;
    char line[3];
    stream.next_layer().expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("reading the server's line: " + ErrorText(ec));
    co_return Error();
  }());
  return out;
}

class Resumption : public testing::TestWithParam<int> {};

// The second connection to a name and port resumes; another name of the
// same certificate and the same name on another port do not, although the
// server would resume the session (the control), so only the client's
// choice keeps them apart.
TEST_P(Resumption, ResumesOnlyForTheSameNameAndPort) {
  std::unique_ptr<asio::ssl::context> ctx = ServerContext(GetParam(), Certs().leaf);
  TlsServer server(*ctx), other_port(*ctx);
  SessionCache cache;

  Outcome first = Connect(server.port(), "localhost", &cache);
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(cache.size(), 1u);

  struct Case {
    std::string name;
    std::string port;
    bool reused;
  } cases[] = {
      {"localhost", server.port(), true},
      {"LOCALHOST.", server.port(), true},  // the same name, as the certificate check compares
      {"localhost", server.port(), true},   // again: a fresh ticket, or the 1.2 session put back
      {"mail.test", server.port(), false},
      {"127.0.0.1", server.port(), false},
      {"localhost", other_port.port(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ":" + c.port);
    Outcome o = Connect(c.port, c.name, &cache);
    ASSERT_TRUE(o.error.ok()) << o.error.text();
    EXPECT_EQ(o.reused, c.reused);
  }
  // localhost:P, mail.test:P, 127.0.0.1:P and localhost:P2 each hold one: a
  // used TLS 1.3 ticket is not kept beside its successor.
  EXPECT_EQ(cache.size(), 4u);

  SSL_SESSION* session = cache.Take(SessionCache::Key("localhost", server.port()));
  ASSERT_NE(session, nullptr);
  for (const auto& [name, port] : {std::pair{std::string("mail.test"), server.port()},
                                   std::pair{std::string("localhost"), other_port.port()}}) {
    SCOPED_TRACE("control " + name + ":" + port);
    // A copy: the connection's own session is spoilt when it ends unshut.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    Outcome control = Connect(port, name, nullptr, copy);
    SSL_SESSION_free(copy);
    ASSERT_TRUE(control.error.ok()) << control.error.text();
    EXPECT_TRUE(control.reused);
  }
  SSL_SESSION_free(session);
}

// A handshake that fails verification leaves nothing in the cache, and a
// name's session is not offered to a server that would need another check.
TEST_P(Resumption, KeepsNothingFromAServerThatFailsVerification) {
  std::unique_ptr<asio::ssl::context> self_ctx = ServerContext(GetParam(), Certs().self);
  std::unique_ptr<asio::ssl::context> leaf_ctx = ServerContext(GetParam(), Certs().leaf);
  TlsServer self(*self_ctx), leaf(*leaf_ctx);
  SessionCache cache;
  struct Case {
    std::string port;
    std::string name;
    std::string error;
  } cases[] = {
      {self.port(), "localhost",
       "tls handshake with localhost: certificate verify failed: self-signed certificate"},
      {leaf.port(), "other.test",
       "tls handshake with other.test: certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      Outcome o = Connect(c.port, c.name, &cache);
      EXPECT_EQ(o.error.text(), c.error);
      EXPECT_EQ(cache.size(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Resumption, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == TLS1_3_VERSION ? "TLS13" : "TLS12");
                         });

// A resumable session made by hand, `age` seconds old, for 300 seconds.
SSL_SESSION* FakeSession(unsigned char id, long age = 0) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set1_id(s, &id, 1);
  SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)) - age);
  SSL_SESSION_set_timeout(s, 300);
  return s;
}

// The id of what Take returns (0: nothing); the session is freed.
int TakeId(SessionCache& cache, const std::string& key) {
  SSL_SESSION* s = cache.Take(key);
  if (s == nullptr) return 0;
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(s, &len);
  int out = len == 1 ? id[0] : -1;
  SSL_SESSION_free(s);
  return out;
}

TEST(SessionCache, KeysNewestFirstAndStaysBounded) {
  EXPECT_EQ(SessionCache::Key("MX.Example.COM..", "25"), "mx.example.com:25");
  EXPECT_EQ(SessionCache::Key("::1", "465"), "::1:465");

  SessionCache cache(2, 2);  // two names, two sessions each
  for (unsigned char id : {1, 2, 3}) cache.Put("a:25", FakeSession(id));
  EXPECT_EQ(cache.size(), 2u);  // 1, the oldest, went
  cache.Put("b:25", FakeSession(4));
  cache.Put("a:25", FakeSession(5, 301));  // already expired: not kept
  cache.Put("a:25", SSL_SESSION_new());    // nothing to resume with: not kept
  EXPECT_EQ(cache.size(), 3u);
  cache.Put("c:25", FakeSession(6));  // a third name: "a", least recently used, goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(TakeId(cache, "a:25"), 0);
  EXPECT_EQ(TakeId(cache, "c:25"), 6);
  EXPECT_EQ(TakeId(cache, "c:25"), 0);  // taken once only

  cache.Put("d:25", FakeSession(7));
  cache.Put("d:25", FakeSession(8));
  EXPECT_EQ(TakeId(cache, "d:25"), 8);  // newest first
  EXPECT_EQ(TakeId(cache, "b:25"), 4);
  EXPECT_EQ(TakeId(cache, "d:25"), 7);
  EXPECT_EQ(cache.size(), 0u);
}

// Connections on every thread share one cache: under ThreadSanitizer this
// shows the store's locking; the bounds hold throughout.
TEST(SessionCache, SharedByThreads) {
  SessionCache cache(2, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 3) + ":25";
        if (i % 3 == 0) {
          if (SSL_SESSION* s = cache.Take(key)) SSL_SESSION_free(s);
        } else {
          cache.Put(key, FakeSession(static_cast<unsigned char>(i)));
        }
        EXPECT_LE(cache.size(), 6u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(cache.size(), 6u);
}

}  // namespace
}  // namespace platform::tls
