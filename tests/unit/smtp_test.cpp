// Tests of the SMTP client: the pure pieces (replies, extension list, data
// stage, Base64) by tables, and the exchange against a scripted server on a
// loopback port, plain and with TLS (a throw-away CA made at start-up).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/smtp/base64.h"
#include "platform/smtp/client.h"
#include "platform/smtp/data.h"
#include "platform/smtp/extensions.h"
#include "platform/smtp/reply.h"
#include "platform/tls/client.h"

namespace platform::smtp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Replies

struct ReplyCase {
  const char* name;
  std::vector<std::string> lines;  // fed in order until the reply is complete
  std::size_t used;                // lines taken when it completed
  int code;                        // 0: the reply fails
  std::string text;                // the text, or the failure's text
};

TEST(ReplyBuilder, AssemblesRepliesLineByLine) {
  const ReplyCase cases[] = {
      {"single line", {"250 ok"}, 1, 250, "ok"},
      {"empty text", {"250 "}, 1, 250, ""},
      {"multi-line", {"250-mx.example", "250-PIPELINING", "250 AUTH PLAIN"}, 3, 250,
       "mx.example\nPIPELINING\nAUTH PLAIN"},
      {"continuation with another code kept whole", {"250-a", "251-b", "250 c"}, 3, 250, "a\n251-b\nc"},
      {"continuation with another code and a blank goes on", {"250-a", "251 b", "250 c"}, 3, 250,
       "a\n251 b\nc"},
      {"continuation not in form kept whole", {"550-a", "garbage", "550 c"}, 3, 550, "a\ngarbage\nc"},
      {"short continuation kept whole", {"550-a", "55", "550 c"}, 3, 550, "a\n55\nc"},
      {"short", {"25"}, 1, 0, "short response: 25"},
      {"empty line", {""}, 1, 0, "short response: "},
      {"fourth byte neither blank nor dash", {"250:ok"}, 1, 0, "short response: 250:ok"},
      {"code not a number", {"abc ok"}, 1, 0, "invalid response code: abc ok"},
      {"code with a sign", {"+25 ok"}, 1, 0, "invalid response code: +25 ok"},
      {"code below 100", {"099 ok"}, 1, 0, "invalid response code: 099 ok"},
      {"lines after the last are not taken", {"221 bye", "250 late"}, 1, 221, "bye"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBuilder builder;
    std::size_t used = 0;
    while (used < c.lines.size() && !builder.Add(c.lines[used++])) {
    }
    EXPECT_EQ(used, c.used);
    Result<Reply> r = builder.result();
    if (c.code == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->code, c.code);
      EXPECT_EQ(r->text, c.text);
    }
  }
}

TEST(Expect, ExactCodeOrAnyOfTheTwentyFives) {
  struct Case {
    int code;
    std::string text;
    int want;
    std::string error;  // empty: accepted
  } cases[] = {
      {250, "ok", 250, ""},
      {251, "ok", 250, "251 ok"},
      {250, "ok", 25, ""},
      {251, "forwarded", 25, ""},
      {259, "ok", 25, ""},
      {260, "ok", 25, "260 ok"},
      {550, "no such user", 25, "550 no such user"},
      {354, "go", 250, "354 go"},
      {550, "first\nsecond", 250, "550 first\nsecond"},
      {100, "", 220, "100 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Error e = Expect(Reply{c.code, c.text}, c.want);
    EXPECT_EQ(e.text(), c.error);
    // A refusal keeps its code, also under a step's prefix, so that callers
    // tell it from a failed connection without reading the text.
    const int code = c.error.empty() ? 0 : c.code;
    EXPECT_EQ(e.reply_code(), code);
    EXPECT_EQ(e.Wrap("client rcpt b@y error: ").reply_code(), code);
  }
}

// ---------------------------------------------------------------------------
// Extension list

TEST(Extensions, ParsesEntriesAndLooksUpInUpperCase) {
  Extensions ext = Extensions::Parse("mx.example greets you\nAUTH PLAIN LOGIN\n8BITMIME\nauthx y\n"
                                     "size 1000\nSTARTTLS");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"AUTH", "PLAIN LOGIN"}, {"auth", "PLAIN LOGIN"}, {"8BITMIME", ""}, {"STARTTLS", ""},
      {"starttls", ""},        {"SIZE", std::nullopt},  {"size", std::nullopt},
      {"AUTHX", std::nullopt}, {"mx.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ext.Find(c.name), c.want);
  }
}

TEST(Extensions, FirstLineIsNotAnEntry) {
  EXPECT_EQ(Extensions::Parse("AUTH PLAIN").Find("AUTH"), std::nullopt);
  EXPECT_EQ(Extensions::Parse("").Find(""), std::nullopt);
  // A lower-case keyword is stored as sent and so never found.
  EXPECT_EQ(Extensions::Parse("mx\nauth PLAIN").Find("AUTH"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Data stage

struct DataCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string wire;
};

TEST(DataEncoder, EncodesLineEndsAndDots) {
  const DataCase cases[] = {
      {"empty", {}, ".\r\n"},
      {"empty piece", {""}, ".\r\n"},
      {"no trailing newline", {"hello"}, "hello\r\n.\r\n"},
      {"lone LF", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
      {"CR LF unchanged", {"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"lone CR unchanged", {"a\rb\r\n"}, "a\rb\r\n.\r\n"},
      {"CR CR LF unchanged", {"a\r\r\n"}, "a\r\r\n.\r\n"},
      {"trailing lone CR gets only LF", {"a\r"}, "a\r\n.\r\n"},
      {"dot first byte", {".hidden\r\n"}, "..hidden\r\n.\r\n"},
      {"dot after LF", {"a\n.b\n..c\n"}, "a\r\n..b\r\n...c\r\n.\r\n"},
      {"dot after CR LF", {"a\r\n.\r\n"}, "a\r\n..\r\n.\r\n"},
      {"dot after lone CR not doubled", {"a\r.b"}, "a\r.b\r\n.\r\n"},
      {"dot inside a line", {"a.b."}, "a.b.\r\n.\r\n"},
      {"lone dot message", {"."}, "..\r\n.\r\n"},
      {"CR LF split across pieces", {"a\r", "\nb"}, "a\r\nb\r\n.\r\n"},
      {"line start carried across pieces", {"a\n", ".b"}, "a\r\n..b\r\n.\r\n"},
      {"empty lines", {"\n\n"}, "\r\n\r\n.\r\n"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataEncoder enc;
    std::string out;
    for (const std::string& p : c.pieces) enc.Encode(p, out);
    enc.Finish(out);
    EXPECT_EQ(out, c.wire);
  }
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    Result<std::string> back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"!!!!", "illegal base64 data at input byte 0"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zm 9v", "illegal base64 data at input byte 2"},
  };
  for (const auto& [text, error] : cases) {
    Result<std::string> r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

// ---------------------------------------------------------------------------
// A scripted SMTP server

// A throw-away CA and server certificates, made once for the whole run.
// SSL_CERT_FILE names the CA before the client context is first built.
struct Certificates {
  std::filesystem::path dir;
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

const Certificates& Certs() {
  static const Certificates certs = [] {
    char tmpl[] = "/tmp/smtp_test_XXXXXX";
    Certificates c{mkdtemp(tmpl)};
    const std::string d = c.dir.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto run = [](const std::string& cmd) {
      if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "failed: " << cmd;
      }
    };
    run("openssl req -x509 -days 2" + key + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -subj /CN=Test-CA -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Leaf certificates signed by the CA: one for names, one for an address.
    for (const auto& [name, san] : {std::pair<std::string, std::string>{"named", "DNS:localhost,DNS:mail.test"},
                                    {"ip", "IP:127.0.0.1"}}) {
      run("openssl req" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".csr -subj /CN=" + name);
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    }
    run("openssl req -x509 -days 2" + key + " -keyout " + d + "/self.key -out " + d +
        "/self.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:mail.test");
    setenv("SSL_CERT_FILE", c.Path("ca.pem").c_str(), 1);
    return c;
  }();
  return certs;
}

// Made before any test runs, so the client context sees SSL_CERT_FILE.
class CertificatesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Certs(); }
  void TearDown() override { std::filesystem::remove_all(Certs().dir); }
};
const auto* const kCertificates = ::testing::AddGlobalTestEnvironment(new CertificatesEnvironment);

// What the client must send next and what the server answers.
struct Step {
  std::string expect;  // prefix of the next line; kMessage: the message up to "."
  std::string reply;   // sent as is; empty: nothing is sent
  bool tls = false;    // after the reply, the server's side of a TLS handshake
};
const std::string kMessage = "<message>";

std::string R(std::string_view reply) { return std::string(reply) + "\r\n"; }

struct ServerOptions {
  std::string cert;           // certificate for the TLS steps ("named", "ip", "self")
  bool implicit_tls = false;  // TLS from the first byte
  std::string address = "127.0.0.1";
  bool hang_up = false;  // close after the script instead of reading on
};

ServerOptions WithCert(std::string cert, bool implicit_tls = false) {
  ServerOptions o;
  o.cert = std::move(cert);
  o.implicit_tls = implicit_tls;
  return o;
}

// Serves one connection on a free loopback port in a thread of its own:
// sends the greeting, follows the script, then reads until the client
// closes. Records every line received and the raw bytes.
class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::vector<Step> script, ServerOptions options = {})
      : greeting_(std::move(greeting)),
        script_(std::move(script)),
        options_(std::move(options)),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address(options_.address), 0)),
        socket_(io_) {
    if (!options_.cert.empty()) {
      ssl_.use_certificate_chain_file(Certs().Path(options_.cert + ".pem"));
      ssl_.use_private_key_file(Certs().Path(options_.cert + ".key"), asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() { Join(); }

  std::string addr() const {
    const std::string host = options_.address.find(':') == std::string::npos ? options_.address
                                                                            : "[" + options_.address + "]";
    return host + ":" + std::to_string(acceptor_.local_endpoint().port());
  }

  // These wait until the session has ended.
  const std::vector<std::string>& lines() { return Join().lines_; }
  const std::string& wire() { return Join().wire_; }
  const std::vector<std::string>& problems() { return Join().problems_; }
  const std::optional<std::string>& sni() { return Join().sni_; }
  bool handshaken() { return Join().handshaken_; }

 private:
  ScriptedServer& Join() {
    if (thread_.joinable()) thread_.join();
    return *this;
  }

  void Serve() {
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) return;
    if (options_.implicit_tls && !Handshake()) return;
    if (!Send(greeting_)) return;
    for (const Step& step : script_) {
      if (step.expect == kMessage) {
        std::optional<std::string> line;
        while ((line = ReadLine()) && *line != ".") {
        }
        if (!line) return Problem("connection ended inside the message");
      } else if (!step.expect.empty()) {
        std::optional<std::string> line = ReadLine();
        if (!line) return Problem("connection ended; expected " + step.expect);
        if (!line->starts_with(step.expect)) return Problem("got " + *line + "; expected " + step.expect);
      }
      if (!step.reply.empty() && !Send(step.reply)) return;
      if (step.tls && !Handshake()) return;
    }
    if (options_.hang_up) {
      boost::system::error_code ignored;
      (tls_ ? tls_->next_layer() : socket_).close(ignored);
      return;
    }
    while (ReadLine()) {
    }
  }

  void Problem(std::string what) { problems_.push_back(std::move(what)); }

  bool Handshake() {
    in_.clear();
    tls_.emplace(std::move(socket_), ssl_);
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::server, ec);
    if (ec) return false;
    handshaken_ = true;
    if (const char* name = SSL_get_servername(tls_->native_handle(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
    return true;
  }

  bool Send(std::string_view bytes) {
    boost::system::error_code ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(bytes), ec);
    } else {
      asio::write(socket_, asio::buffer(bytes), ec);
    }
    return !ec;
  }

  std::optional<std::string> ReadLine() {
    for (;;) {
      if (std::size_t eol = in_.find('\n'); eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 1);
        if (line.ends_with('\r')) line.pop_back();
        lines_.push_back(line);
        return line;
      }
      char buf[4096];
      boost::system::error_code ec;
      std::size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : socket_.read_some(asio::buffer(buf), ec);
      if (n == 0 && ec) return std::nullopt;
      in_.append(buf, n);
      wire_.append(buf, n);
    }
  }

  std::string greeting_;
  std::vector<Step> script_;
  ServerOptions options_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::string in_;
  std::vector<std::string> lines_;
  std::string wire_;
  std::vector<std::string> problems_;
  std::optional<std::string> sni_;
  bool handshaken_ = false;
  std::thread thread_;
};

// Runs one coroutine to its end on an io_context of its own.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

// Short enough that a test of a silent server ends soon, long enough for
// a loaded machine.
Limits TestLimits() {
  Limits l;
  l.connect = l.handshake = l.greeting = l.command = l.mail = l.rcpt = l.data = l.data_block =
      l.end_of_data = std::chrono::seconds(10);
  return l;
}

const PlainAuth kLoopbackAuth{"", "joe", "s3cret", "127.0.0.1"};
// base64("\0joe\0s3cret")
const std::string kAuthLine = "AUTH PLAIN AGpvZQBzM2NyZXQ=";

const std::string kEhloAuth = R("250-mx.example\r\n250-PIPELINING\r\n250 AUTH PLAIN LOGIN");

std::vector<Step> Tail() {  // MAIL to QUIT, all accepted
  return {{"MAIL FROM:<a@x>", R("250 ok")}, {"RCPT TO:<b@y>", R("250 ok")}, {"DATA", R("354 go")},
          {kMessage, R("250 queued")},      {"QUIT", R("221 bye")}};
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// The one-shot send against scripted servers

struct SendCase {
  const char* name;
  std::string greeting;
  std::vector<Step> script;
  std::string auth_host;  // the credentials' host; empty: no credentials
  std::vector<std::string> to;
  std::string error;                // empty: success
  std::vector<std::string> lines;  // every line the server received, message lines included
};

TEST(SendMail, FollowsTheExchange) {
  const std::vector<std::string> msg_lines = {"Subject:x", "", "body"};
  auto with_msg = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), msg_lines.begin(), msg_lines.end());
    head.push_back(".");
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const SendCase cases[] = {
      {"authenticated",
       R("220 mx ready"),
       Concat({{"EHLO localhost", kEhloAuth}, {kAuthLine, R("235 ok")}}, Tail()),
       "127.0.0.1",
       {"b@y"},
       "",
       with_msg({"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, {"QUIT"})},
      {"no credentials: AUTH offered and not used",
       R("220 mx"),
       Concat({{"EHLO", kEhloAuth}}, Tail()),
       "",
       {"b@y"},
       "",
       with_msg({"EHLO localhost", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, {"QUIT"})},
      {"EHLO refused, HELO accepted: no AUTH, mail sent",
       R("220 mx"),
       Concat({{"EHLO", R("502 5.5.2 what")}, {"HELO localhost", R("250 hi")}}, Tail()),
       "127.0.0.1",
       {"b@y"},
       "",
       with_msg({"EHLO localhost", "HELO localhost", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, {"QUIT"})},
      {"EHLO refused, HELO refused: the HELO error",
       R("220 mx"),
       {{"EHLO", R("500 no")}, {"HELO", R("501 5.5.4 nope")}},
       "127.0.0.1",
       {"b@y"},
       "501 5.5.4 nope",
       {"EHLO localhost", "HELO localhost"}},
      {"8BITMIME offered",
       R("220 mx"),
       {{"EHLO", R("250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN")},
        {kAuthLine, R("235 ok")},
        {"MAIL FROM:<a@x> BODY=8BITMIME", R("250 ok")},
        {"RCPT", R("250 ok")},
        {"DATA", R("354 go")},
        {kMessage, R("250 ok")},
        {"QUIT", R("221 bye")}},
       "127.0.0.1",
       {"b@y"},
       "",
       with_msg({"EHLO localhost", kAuthLine, "MAIL FROM:<a@x> BODY=8BITMIME", "RCPT TO:<b@y>", "DATA"},
                {"QUIT"})},
      {"no AUTH entry",
       R("220 mx"),
       {{"EHLO", R("250-mx\r\n250 8BITMIME")}},
       "127.0.0.1",
       {"b@y"},
       "smtp: server doesn't support AUTH",
       {"EHLO localhost"}},
      {"lower-case auth keyword",
       R("220 mx"),
       {{"EHLO", R("250-mx\r\n250 auth PLAIN")}},
       "127.0.0.1",
       {"b@y"},
       "smtp: server doesn't support AUTH",
       {"EHLO localhost"}},
      {"AUTH refused: * then QUIT",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("535 5.7.8 bad credentials")}, {"*", R("501 ok")}, {"QUIT", R("221 bye")}},
       "127.0.0.1",
       {"b@y"},
       "535 5.7.8 bad credentials",
       {"EHLO localhost", kAuthLine, "*", "QUIT"}},
      {"challenge with valid base64",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("334 VXNlcm5hbWU6")}, {"*", R("501 ok")}, {"QUIT", R("221 bye")}},
       "127.0.0.1",
       {"b@y"},
       "unexpected server challenge",
       {"EHLO localhost", kAuthLine, "*", "QUIT"}},
      {"challenge with invalid base64",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("334 ?x")}, {"*", R("501 ok")}, {"QUIT", R("221 bye")}},
       "127.0.0.1",
       {"b@y"},
       "illegal base64 data at input byte 0",
       {"EHLO localhost", kAuthLine, "*", "QUIT"}},
      {"AUTH reply unreadable: neither * nor QUIT",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("23")}},
       "127.0.0.1",
       {"b@y"},
       "short response: 23",
       {"EHLO localhost", kAuthLine}},
      {"first recipient refused: no DATA",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT TO:<b@y>", R("550 5.1.1 no such user")}},
       "127.0.0.1",
       {"b@y", "c@z"},
       "550 5.1.1 no such user",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>"}},
      {"second recipient refused: no DATA",
       R("220 mx"),
       {{"EHLO", kEhloAuth},
        {"AUTH", R("235 ok")},
        {"MAIL", R("250 ok")},
        {"RCPT TO:<b@y>", R("251 will forward")},
        {"RCPT TO:<c@z>", R("553 5.1.3 bad address")}},
       "127.0.0.1",
       {"b@y", "c@z"},
       "553 5.1.3 bad address",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RCPT TO:<c@z>"}},
      {"DATA refused",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("554 no")}},
       "127.0.0.1",
       {"b@y"},
       "554 no",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}},
      {"end of data refused: no QUIT",
       R("220 mx"),
       {{"EHLO", kEhloAuth},
        {"AUTH", R("235 ok")},
        {"MAIL", R("250 ok")},
        {"RCPT", R("250 ok")},
        {"DATA", R("354 go")},
        {kMessage, R("554 5.7.1 spam")}},
       "127.0.0.1",
       {"b@y"},
       "554 5.7.1 spam",
       with_msg({"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, {})},
      {"MAIL refused with a multi-line reply",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("550-5.7.1 first\r\n550 5.7.1 second")}},
       "127.0.0.1",
       {"b@y"},
       "550 5.7.1 first\n5.7.1 second",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>"}},
      {"short reply",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("25")}},
       "127.0.0.1",
       {"b@y"},
       "short response: 25",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>"}},
      {"invalid reply code",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("2x0 ok")}},
       "127.0.0.1",
       {"b@y"},
       "invalid response code: 2x0 ok",
       {"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>"}},
      {"QUIT refused",
       R("220 mx"),
       Concat({{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT", R("250 ok")},
               {"DATA", R("354 go")}, {kMessage, R("250 ok")}},
              {{"QUIT", R("500 what")}}),
       "127.0.0.1",
       {"b@y"},
       "500 what",
       with_msg({"EHLO localhost", kAuthLine, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}, {"QUIT"})},
      {"greeting refused: connection closed", R("554 5.3.2 go away"), {}, "127.0.0.1", {"b@y"}, "554 5.3.2 go away", {}},
      {"greeting too short", R("hi"), {}, "127.0.0.1", {"b@y"}, "short response: hi", {}},
      {"greeting without a code", R("abc hi"), {}, "127.0.0.1", {"b@y"}, "invalid response code: abc hi", {}},
      {"credentials for another host: QUIT only",
       R("220 mx"),
       {{"EHLO", kEhloAuth}, {"QUIT", R("221 bye")}},
       "mx.example",
       {"b@y"},
       "wrong host name",
       {"EHLO localhost", "QUIT"}},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.greeting, c.script);
    const PlainAuth auth{"", "joe", "s3cret", c.auth_host};
    Error e = RunTask(SendMail(server.addr(), c.auth_host.empty() ? nullptr : &auth, "a@x", c.to, "Subject:x\n\nbody",
                           TestLimits()));
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.failed(), !c.error.empty());
    EXPECT_THAT(server.lines(), ElementsAreArray(c.lines));
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

TEST(SendMail, ExactBytesOnTheWire) {
  ScriptedServer server(R("220 mx"), {{"EHLO", R("250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN")},
                                      {"AUTH", R("235 ok")},
                                      {"MAIL", R("250 ok")},
                                      {"RCPT", R("250 ok")},
                                      {"RCPT", R("250 ok")},
                                      {"DATA", R("354 go")},
                                      {kMessage, R("250 queued")},
                                      {"QUIT", R("221 bye")}});
  const PlainAuth auth{"ops", "joe", "s3cret", "127.0.0.1"};
  Error e = RunTask(SendMail(server.addr(), &auth, "a@x", {"b@y", "c@z"},
                         ".top\nline\r\n.\r\nlone\rcr\r\r\nend.", TestLimits()));
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(server.wire(),
            "EHLO localhost\r\n"
            "AUTH PLAIN b3BzAGpvZQBzM2NyZXQ=\r\n"
            "MAIL FROM:<a@x> BODY=8BITMIME\r\n"
            "RCPT TO:<b@y>\r\n"
            "RCPT TO:<c@z>\r\n"
            "DATA\r\n"
            "..top\r\nline\r\n..\r\nlone\rcr\r\r\nend.\r\n.\r\n"
            "QUIT\r\n");
}

TEST(SendMail, CrOrLfRefusedBeforeConnecting) {
  // Nothing listens on the port; a connection attempt would fail otherwise.
  std::string addr;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a@x\r\nRSET", {"b@y"}}, {"a@x\n", {"b@y"}}, {"a@x", {"b@y", "c@z\rDATA"}}, {"a@x", {"\n"}}};
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(RunTask(SendMail(addr, nullptr, from, to, "m", TestLimits())).text(),
              "smtp: A line must not contain CR or LF");
  }
  EXPECT_EQ(RunTask(SendMail(addr, nullptr, "a@x", {"b@y"}, "m", TestLimits())).text(),
            "dial tcp " + addr + ": connection refused");
}

TEST(SendMail, BracketedIPv6HostIsComparedWithoutBrackets) {
  try {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  struct Case {
    std::string host;
    std::vector<Step> script;
    std::string error;
  } cases[] = {
      {"[::1]", {{"EHLO", kEhloAuth}, {"QUIT", R("221 bye")}}, "wrong host name"},
      {"::1", Concat({{"EHLO", kEhloAuth}, {kAuthLine, R("235 ok")}}, Tail()), ""},
  };
  for (const auto& [host, script, error] : cases) {
    ScriptedServer server(R("220 mx"), script, [] { ServerOptions o; o.address = "::1"; return o; }());
    const PlainAuth auth{"", "joe", "s3cret", host};
    Error e = RunTask(SendMail(server.addr(), &auth, "a@x", {"b@y"}, "m", TestLimits()));
    EXPECT_EQ(e.text(), error);
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Time limits

TEST(SendMail, SilentServerFailsNamingTheStepAndHost) {
  struct Case {
    const char* name;
    std::string greeting;
    std::vector<Step> script;
    std::string error;
  } cases[] = {
      {"greeting", "", {}, "smtp: timed out waiting for the greeting reply from 127.0.0.1"},
      {"EHLO", R("220 mx"), {{"EHLO", ""}}, "smtp: timed out waiting for the EHLO reply from 127.0.0.1"},
      {"AUTH", R("220 mx"), {{"EHLO", kEhloAuth}, {"AUTH", ""}},
       "smtp: timed out waiting for the AUTH reply from 127.0.0.1"},
      {"RCPT", R("220 mx"), {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT", ""}},
       "smtp: timed out waiting for the RCPT reply from 127.0.0.1"},
      {"end of data", R("220 mx"),
       {{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT", R("250 ok")},
        {"DATA", R("354 go")}, {kMessage, ""}},
       "smtp: timed out waiting for the end of data reply from 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.greeting, c.script);
    Limits limits = TestLimits();
    limits.greeting = limits.command = limits.rcpt = limits.end_of_data = milliseconds(200);
    Error e = RunTask(SendMail(server.addr(), &kLoopbackAuth, "a@x", {"b@y"}, "m", limits));
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.reply_code(), 0) << "a time-out is no reply";
    EXPECT_THAT(e.text(), ::testing::Not(HasSubstr("s3cret")));
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

TEST(SendMail, ServerThatHangsUpIsReported) {
  // EHLO meets a closed connection; the HELO tried after it reports that.
  ScriptedServer server(R("220 mx"), {}, [] { ServerOptions o; o.hang_up = true; return o; }());
  Error e = RunTask(SendMail(server.addr(), nullptr, "a@x", {"b@y"}, "m", TestLimits()));
  EXPECT_THAT(e.text(), ::testing::MatchesRegex("smtp: (sending EHLO to|reading the EHLO reply from) 127.0.0.1: .+"));
  EXPECT_EQ(e.reply_code(), 0);
}

// ---------------------------------------------------------------------------
// Step operations

// Opens a client on the scripted server's port with the given host name.
// (Temporaries of class type are kept out of co_await expressions: GCC 12
// mishandles their destruction.)
asio::awaitable<Result<Client>> OpenPlain(ScriptedServer& server, std::string_view host) {
  const std::string name(host);
  const std::string addr = server.addr();
  const Limits limits = TestLimits();
  Result<boost::beast::tcp_stream> conn = co_await tls::DialTCP(addr, limits.connect);
  if (!conn.ok()) co_return conn.error();
  co_return co_await Client::Open(std::move(*conn), name, limits);
}

TEST(Client, UnencryptedConnectionToANamedHostSendsOnlyQuit) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloAuth}, {"QUIT", R("221 bye")}});
  Error e = RunTask([&]() -> asio::awaitable<Error> {
    Result<Client> c = co_await OpenPlain(server, "mail.test");
    if (!c.ok()) co_return c.error();
    const PlainAuth auth{"", "joe", "s3cret", "mail.test"};
    co_return co_await c->Auth(auth);
  }());
  EXPECT_EQ(e.text(), "unencrypted connection");
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "QUIT"}));
}

TEST(Client, FailedGreetingIsRememberedByLaterSteps) {
  ScriptedServer server(R("220 mx"), {{"EHLO", R("500 no")}, {"HELO", R("554 5.7.1 not you")}});
  std::vector<std::string> errors;
  std::optional<std::string> auth;
  RunTask([&]() -> asio::awaitable<int> {
    Result<Client> c = co_await OpenPlain(server, "127.0.0.1");
    if (!c.ok()) {
      errors.push_back(c.error().text());
      co_return 0;
    }
    auth = co_await c->Extension("AUTH");
    Error mail = co_await c->Mail("a@x");
    Error rcpt = co_await c->Rcpt("b@y");
    errors.push_back(mail.text());
    errors.push_back(rcpt.text());
    co_return 0;
  }());
  EXPECT_EQ(auth, std::nullopt);
  EXPECT_THAT(errors, ElementsAreArray({"554 5.7.1 not you", "554 5.7.1 not you"}));
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "HELO localhost"}));
}

TEST(Client, ExtensionsAfterHeloAreNone) {
  ScriptedServer server(R("220 mx"), {{"EHLO", R("502 no")}, {"HELO", R("250 hi")}, {"MAIL FROM:<a@x>", R("250 ok")}});
  std::optional<std::string> auth, eightbit;
  bool extended = true;
  Error mail = RunTask([&]() -> asio::awaitable<Error> {
    Result<Client> c = co_await OpenPlain(server, "127.0.0.1");
    if (!c.ok()) co_return c.error();
    auth = co_await c->Extension("AUTH");
    eightbit = co_await c->Extension("8BITMIME");
    extended = c->extended();
    co_return co_await c->Mail("a@x");
  }());
  EXPECT_TRUE(mail.ok()) << mail.text();
  EXPECT_EQ(auth, std::nullopt);
  EXPECT_EQ(eightbit, std::nullopt);
  EXPECT_FALSE(extended);
}

TEST(Client, EndOfDataOutcomeIsTheCallersToIgnore) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloAuth},
                                      {"MAIL", R("250 ok")},
                                      {"RCPT", R("250 ok")},
                                      {"DATA", R("354 go")},
                                      {kMessage, R("554 5.7.1 rejected")},
                                      {"QUIT", R("221 bye")}});
  Error close, quit;
  RunTask([&]() -> asio::awaitable<int> {
    Result<Client> c = co_await OpenPlain(server, "127.0.0.1");
    if (!c.ok()) co_return 0;
    Error mail = co_await c->Mail("a@x");
    Error rcpt = co_await c->Rcpt("b@y");
    Result<DataWriter> w = co_await c->Data();
    if (!w.ok()) co_return 0;
    Error one = co_await w->Write("part one\n");
    Error two = co_await w->Write(".part two");
    close = co_await w->Close();
    quit = co_await c->Quit();
    co_return 0;
  }());
  EXPECT_EQ(close.text(), "554 5.7.1 rejected");
  EXPECT_TRUE(quit.ok()) << quit.text();
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA",
                                                "part one", "..part two", ".", "QUIT"}));
}

TEST(Client, LargeMessageGoesThroughWhole) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\n";
  ScriptedServer server(R("220 mx"), Concat({{"EHLO", kEhloAuth}}, Tail()));
  Error e = RunTask(SendMail(server.addr(), nullptr, "a@x", {"b@y"}, body, TestLimits()));
  EXPECT_TRUE(e.ok()) << e.text();
  DataEncoder enc;
  std::string want;
  enc.Encode(body, want);
  enc.Finish(want);
  const std::string& wire = server.wire();
  EXPECT_NE(wire.find("DATA\r\n" + want + "QUIT\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// TLS: STARTTLS and connections that are TLS from the first byte

const std::string kEhloTls = R("250-mx.example\r\n250-STARTTLS\r\n250 8BITMIME");

TEST(StartTLS, UpgradesThenAuthenticatesUnderTls) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloTls},
                                      {"STARTTLS", R("220 go ahead"), true},
                                      {"EHLO localhost", R("250-mx.example\r\n250 AUTH PLAIN")},
                                      {kAuthLine, R("235 ok")},
                                      {"MAIL FROM:<a@x>", R("250 ok")},
                                      {"QUIT", R("221 bye")}},
                        WithCert("named"));
  bool secure = false;
  Error e = RunTask([&]() -> asio::awaitable<Error> {
    Result<Client> c = co_await OpenPlain(server, "mail.test");
    if (!c.ok()) co_return c.error();
    if (Error s = co_await c->StartTLS(); s.failed()) co_return s;
    secure = c->tls();
    // The extension list is the one sent after the handshake.
    std::optional<std::string> starttls = co_await c->Extension("STARTTLS");
    if (starttls) co_return Error("old extension list kept");
    const PlainAuth auth{"", "joe", "s3cret", "mail.test"};
    if (Error a = co_await c->Auth(auth); a.failed()) co_return a;
    if (Error m = co_await c->Mail("a@x"); m.failed()) co_return m;  // no 8BITMIME any more
    co_return co_await c->Quit();
  }());
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(secure);
  EXPECT_EQ(server.sni(), "mail.test");
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(StartTLS, OneShotSendUpgradesWhenOffered) {
  ScriptedServer server(R("220 mx"), Concat({{"EHLO", kEhloTls},
                                             {"STARTTLS", R("220 go ahead"), true},
                                             {"EHLO localhost", kEhloAuth},
                                             {"AUTH PLAIN AGpvZQBzM2NyZXQ=", R("235 ok")}},
                                            Tail()),
                        WithCert("named"));
  const PlainAuth auth{"", "joe", "s3cret", "localhost"};
  Error e = RunTask(SendMail("localhost:" + server.addr().substr(server.addr().rfind(':') + 1), &auth, "a@x",
                         {"b@y"}, "Subject:x\n\nbody", TestLimits()));
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(server.handshaken());
  EXPECT_EQ(server.sni(), "localhost");
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(StartTLS, RepliesReadAheadBeforeTheHandshakeAreDiscarded) {
  // "250 injected" arrives with the 220, before TLS: a man in the middle
  // could have put it there. Taken as the EHLO reply it would hide AUTH.
  ScriptedServer server(R("220 mx"), Concat({{"EHLO", kEhloTls},
                                             {"STARTTLS", "220 go\r\n250 injected\r\n", true},
                                             {"EHLO localhost", kEhloAuth},
                                             {kAuthLine, R("235 ok")}},
                                            Tail()),
                        WithCert("named"));
  const PlainAuth auth{"", "joe", "s3cret", "localhost"};
  Error e = RunTask(SendMail("localhost:" + server.addr().substr(server.addr().rfind(':') + 1), &auth, "a@x",
                         {"b@y"}, "m", TestLimits()));
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(StartTLS, RefusedUpgradeEndsTheSend) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloTls}, {"STARTTLS", R("454 4.7.0 TLS not available")}});
  Error e = RunTask(SendMail(server.addr(), nullptr, "a@x", {"b@y"}, "m", TestLimits()));
  EXPECT_EQ(e.text(), "454 4.7.0 TLS not available");
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "STARTTLS"}));
}

struct CertCase {
  const char* name;
  std::string cert;  // the server's certificate
  std::string host;  // the name the client checks
  std::string error; // empty: the handshake succeeds
  std::optional<std::string> sni;
};

TEST(StartTLS, ChecksTheCertificateForTheHost) {
  const CertCase cases[] = {
      {"name in the certificate", "named", "mail.test", "", "mail.test"},
      {"trailing dot dropped", "named", "mail.test.", "", "mail.test"},
      {"another name", "named", "other.test",
       "tls handshake with other.test: certificate verify failed: hostname mismatch", std::nullopt},
      {"address certificate for the address, no SNI", "ip", "127.0.0.1", "", std::nullopt},
      {"name certificate for an address", "named", "127.0.0.1",
       "tls handshake with 127.0.0.1: certificate verify failed: IP address mismatch", std::nullopt},
      {"self-signed", "self", "mail.test",
       "tls handshake with mail.test: certificate verify failed: self-signed certificate", std::nullopt},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(R("220 mx"), {{"EHLO", kEhloTls}, {"STARTTLS", R("220 go"), true}, {"EHLO", kEhloAuth}},
                          WithCert(c.cert));
    Error e = RunTask([&]() -> asio::awaitable<Error> {
      Result<Client> client = co_await OpenPlain(server, c.host);
      if (!client.ok()) co_return client.error();
      co_return co_await client->StartTLS();
    }());
    EXPECT_EQ(e.text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(server.sni(), c.sni);
    }
    EXPECT_EQ(server.handshaken(), c.error.empty());
  }
}

TEST(ImplicitTls, StepByStepExchange) {
  ScriptedServer server(R("220 mx"), Concat({{"EHLO", kEhloAuth}, {kAuthLine, R("235 ok")}}, Tail()),
                        WithCert("ip", true));
  Error e = RunTask([&]() -> asio::awaitable<Error> {
    const std::string addr = server.addr();
    const std::string host = "127.0.0.1";
    Result<tls::Stream> conn = co_await tls::Dial(addr, std::chrono::seconds(10), std::chrono::seconds(10));
    if (!conn.ok()) co_return conn.error();
    Result<Client> c = co_await Client::Open(std::move(*conn), host, TestLimits());
    if (!c.ok()) co_return c.error();
    if (!c->tls()) co_return Error("not under TLS");
    std::optional<std::string> auth = co_await c->Extension("AUTH");
    if (!auth) co_return Error("no AUTH");
    // Under TLS a non-local name would pass too; this checks the host only.
    if (Error a = co_await c->Auth(kLoopbackAuth); a.failed()) co_return a;
    if (Error m = co_await c->Mail("a@x"); m.failed()) co_return m;
    if (Error r = co_await c->Rcpt("b@y"); r.failed()) co_return r;
    Result<DataWriter> w = co_await c->Data();
    if (!w.ok()) co_return w.error();
    if (Error we = co_await w->Write("Subject:x\n\nbody"); we.failed()) co_return we;
    if (Error ce = co_await w->Close(); ce.failed()) co_return ce;
    co_return co_await c->Quit();
  }());
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(server.sni(), std::nullopt);
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(ImplicitTls, StartTlsOnATlsConnectionFailsPlainly) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloTls}, {"STARTTLS", R("220 go")}}, WithCert("ip", true));
  Error e = RunTask([&]() -> asio::awaitable<Error> {
    Result<tls::Stream> conn = co_await tls::Dial(server.addr(), std::chrono::seconds(10), std::chrono::seconds(10));
    if (!conn.ok()) co_return conn.error();
    Result<Client> c = co_await Client::Open(std::move(*conn), "127.0.0.1", TestLimits());
    if (!c.ok()) co_return c.error();
    co_return co_await c->StartTLS();
  }());
  EXPECT_EQ(e.text(), "smtp: connection to 127.0.0.1 already uses TLS");
}

TEST(ImplicitTls, CertificateRefusedBeforeAnySmtp) {
  ScriptedServer server(R("220 mx"), {}, WithCert("self", true));
  const std::string addr = "localhost:" + server.addr().substr(server.addr().rfind(':') + 1);
  Error e = RunTask([&]() -> asio::awaitable<Error> {
    Result<tls::Stream> conn = co_await tls::Dial(addr, std::chrono::seconds(10), std::chrono::seconds(10));
    co_return conn.ok() ? Error() : conn.error();
  }());
  EXPECT_EQ(e.text(), "tls handshake with localhost: certificate verify failed: self-signed certificate");
  EXPECT_THAT(server.lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace platform::smtp
