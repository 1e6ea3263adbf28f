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

#include <cstdio>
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
using Phase = ::platform::smtp::Step;  // the transaction's steps; Step below is a script's

// ---------------------------------------------------------------------------
// Replies

struct ReplyCase {
  // Goes into SCOPED_TRACE, so a failed check in the loop names the row it came from.
  const char* name;
  std::vector<std::string> lines;  // fed in order until the reply is complete
  // Counts the completing line itself, so it is at least 1. A value below lines.size() means that
  // the reply was complete before the input ran out.
  std::size_t used;                // lines taken when it completed
  int code;                        // 0: the reply fails
  std::string text;                // the text, or the failure's text
};

// Feeds each row's lines to a fresh builder until Add returns true, then reads the outcome once
// through result(). For the "multi-line" row Add is false for the two lines with a dash and true
// for "250 AUTH PLAIN", which gives used == 3 and a text with the three parts joined by LF. The
// rows also fix that only the first line's form decides about failure: a malformed line inside a
// multi-line reply is kept whole as text.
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
    // The size check comes first so that the index stays in range when no line completes the
    // reply. The increment sits inside the call, so the line that ends the loop is counted too:
    // for {"221 bye", "250 late"} Add returns true at once and used stays 1.
    while (used < c.lines.size() && !builder.Add(c.lines[used++])) {
    }
    EXPECT_EQ(used, c.used);
    Result<Reply> r = builder.result();
    // Code 0 marks a row that must fail. The assertion is a fatal one because the check after it
    // reads error(), which has a meaning only for a failed result; it also ends the test, so later
    // rows are not run.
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

// The wanted value has two forms. A full code such as 250 accepts only itself, so 251 is refused;
// the two-digit 25 accepts the codes that start with it, so 250, 251 and 259 pass and 260 does
// not. A refusal's text is the code, a blank and the reply's text, and the blank stays when the
// text is empty, as in "100 ".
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
    // Wrap is tried on accepted rows as well: an error that holds no failure must still give code
    // 0 after a prefix was put on it.
    EXPECT_EQ(e.Wrap("client rcpt b@y error: ").reply_code(), code);
  }
}

// ---------------------------------------------------------------------------
// Extension list

TEST(Extensions, ParsesEntriesAndLooksUpInUpperCase) {
  // The first line is the server's greeting and not an entry. The name looked up is turned to
  // upper case while the stored keyword is kept as sent. So "auth" finds the AUTH entry, but
  // neither "size" nor "SIZE" finds the entry sent as "size 1000", since both look for "SIZE".
  Extensions ext = Extensions::Parse("mx.example greets you\nAUTH PLAIN LOGIN\n8BITMIME\nauthx y\n"
                                     "size 1000\nSTARTTLS");
  struct Case {
    const char* name;
    // An empty string and nullopt differ here: 8BITMIME was offered without parameters and gives
    // "", while a keyword that cannot be found gives nullopt. Callers that only want to know
    // whether something is offered must test for presence, not for a non-empty value.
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
  // The only line is taken as the greeting, even though it looks like an entry.
  EXPECT_EQ(Extensions::Parse("AUTH PLAIN").Find("AUTH"), std::nullopt);
  // An empty text must not leave behind an entry with an empty name that a lookup of "" would then
  // find.
  EXPECT_EQ(Extensions::Parse("").Find(""), std::nullopt);
  // A lower-case keyword is stored as sent and so never found.
  EXPECT_EQ(Extensions::Parse("mx\nauth PLAIN").Find("AUTH"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Data stage

struct DataCase {
  const char* name;
  // Each piece is one call of Encode, so a row with two pieces checks what the encoder remembers
  // between calls.
  std::vector<std::string> pieces;
  // What the Encode calls and the closing Finish append to the output together.
  std::string wire;
};

// In the default framing a lone LF becomes CR LF, a dot at the start of a line is doubled, and
// Finish ends an open last line before it adds the closing dot line. Traced: "a\n.b\n..c\n" gives
// "a", "..b", "...c" and ".", each with CR LF. An empty message gives only ".\r\n", because the
// encoder starts out at the beginning of a line and has nothing to end.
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
    // One encoder serves one message. It carries the last byte and the line-start state from call
    // to call, so reusing it for the next row would let that row start in the wrong state.
    DataEncoder enc;
    std::string out;
    for (const std::string& p : c.pieces) enc.Encode(p, out);
    // Must follow the last piece: only here is it known that no LF is still to come. After "a\r"
    // the CR is already out, so only LF is added and the line ends in a single CR LF.
    enc.Finish(out);
    EXPECT_EQ(out, c.wire);
  }
}

// A chunk's length is announced ahead of it, so its end needs no marker: dots stay as they are and
// no closing dot line follows. Line ends are treated as in the other framing, and an unfinished
// last line is still ended. An empty message therefore gives no bytes at all.
TEST(DataEncoder, ChunkKeepsDotsAndEndsTheLastLine) {
  const DataCase cases[] = {
      {"empty", {}, ""},
      {"dots unchanged", {".a\n..b\n"}, ".a\r\n..b\r\n"},
      {"lone dot line unchanged", {"a\r\n.\r\n"}, "a\r\n.\r\n"},
      {"last line ended", {"a"}, "a\r\n"},
      {"lone LF", {"a\nb\r\n"}, "a\r\nb\r\n"},
      {"trailing lone CR gets only LF", {"a\r"}, "a\r\n"},
      {"CR LF split across pieces", {"a\r", "\n.b"}, "a\r\n.b\r\n"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataEncoder enc(DataEncoder::Framing::kChunk);
    std::string out;
    for (const std::string& p : c.pieces) enc.Encode(p, out);
    enc.Finish(out);
    EXPECT_EQ(out, c.wire);
  }
}

// ---------------------------------------------------------------------------
// Base64

TEST(Base64, EncodesWithPadding) {
  // The row with NUL bytes passes its length, 1 + 4 + 1 + 4 = 10, because a string built from the
  // bare literal would stop at the first NUL and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\0user\0pass", 10), "AHVzZXIAcGFzcw=="}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    // Each encoded text is decoded again, so the same table covers both directions, including one
    // and two padding signs and bytes above 0x7f.
    Result<std::string> back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

// The offsets follow two rules. A byte that does not belong, padding in the wrong place included,
// is named by its own position: the blank in "Zm 9v" is byte 2, the first sign too many in "Z==="
// is byte 1. A last group that is cut short is named by its first byte: "Zm9" gives 0, and
// "Zm9vY", with one whole group before it, gives 4. Padding followed by more text, as in
// "Zg==Zg==", is reported at the padding, byte 2.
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
  // Holds every key, request and certificate made below; TearDown removes the directory with all
  // it holds.
  std::filesystem::path dir;
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

// The static's initializer runs once, on the first call, and later calls return the same object,
// so the servers' constructors can call this freely. Inside, the order matters: the CA must exist
// before the two leaf certificates can be signed with it. The "self" certificate carries the same
// names as "named" but no signature of the CA, so a test that uses it fails for the missing trust
// and not for the name.
const Certificates& Certs() {
  static const Certificates certs = [] {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/smtp_test_XXXXXX";
    Certificates c{mkdtemp(tmpl)};
    const std::string d = c.dir.string();
    // With -nodes the key is written without a pass phrase. Otherwise openssl would ask for one
    // here, and the server would need it again when it loads the key file.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto run = [](const std::string& cmd) {
      // A command that fails is recorded as a test failure but does not stop the rest, so one
      // broken step can be followed by failures of the commands that needed its output. Both
      // output streams are discarded; the command in the message can be run by hand to see why it
      // failed.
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
      // Only the key and a signing request are made here. The names that count for the client are
      // added at the signing step, through the extension file.
      run("openssl req" + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".csr -subj /CN=" + name);
      // The stream is a temporary, so it is closed and its content written at the end of this
      // statement, before the next command reads the file.
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
    }
    // Signed with its own key in one step, so no request and no extension file are needed.
    run("openssl req -x509 -days 2" + key + " -keyout " + d + "/self.key -out " + d +
        "/self.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost,DNS:mail.test");
    // The last argument makes this replace a value already in the environment; without it, a
    // machine that sets SSL_CERT_FILE itself would keep its own list and refuse the test CA.
    setenv("SSL_CERT_FILE", c.Path("ca.pem").c_str(), 1);
    return c;
  }();
  return certs;
}

// Made before any test runs, so the client context sees SSL_CERT_FILE.
class CertificatesEnvironment : public ::testing::Environment {
 public:
  // The result is not needed here; the call is made for its side effect of building the
  // certificates and setting the variable.
  void SetUp() override { Certs(); }
  void TearDown() override { std::filesystem::remove_all(Certs().dir); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// are started. GoogleTest takes ownership of the environment object and deletes it, so nothing
// here may do so.
const auto* const kCertificates = ::testing::AddGlobalTestEnvironment(new CertificatesEnvironment);

// What the client must send next and what the server answers.
struct Step {
  // With an empty string nothing is read for this step, and the reply goes out at once. Since this
  // is a prefix, "MAIL" matches whatever sender and parameters follow; tests that care about the
  // rest compare lines() or wire().
  std::string expect;  // prefix of the next line; kMessage: the message up to "."; kChunk: a BDAT chunk
  // May hold several replies in a row, which is how a script answers a whole flight of commands in
  // one write.
  std::string reply;   // sent as is; empty: nothing is sent
  bool tls = false;    // after the reply, the server's side of a TLS handshake
};
const std::string kMessage = "<message>";
const std::string kChunk = "<chunk>";  // the size named by the last line read ("BDAT <n> LAST")

// Adds only the last line end. Inside a multi-line reply the CR LF between the lines has to be
// written out, as in R("250-mx\r\n250 8BITMIME").
std::string R(std::string_view reply) { return std::string(reply) + "\r\n"; }

struct ServerOptions {
  // When empty, no certificate is loaded, which is enough as long as the script has no TLS step
  // and implicit_tls is off.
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
  // The acceptor is bound and listening when the initializers are done, on a port the system picks
  // for 0. A client may therefore connect as soon as the constructor returns, even if the thread
  // has not yet reached accept.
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
    // Started last, since Serve uses the other members, the loaded certificate among them, without
    // any lock.
    thread_ = std::thread([this] { Serve(); });
  }
  // A std::thread destroyed while still joinable ends the program, so the session is waited for
  // here as well. This means that a test has to connect to the server and let go of the connection
  // before the server goes out of scope; otherwise the wait has no end.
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
  // Every byte received before each reply of the script was sent: what the
  // client had sent without waiting for that reply.
  const std::vector<std::string>& received_at_replies() { return Join().received_at_replies_; }
  // True only if the server's side of a handshake was completed, so it stays false when the client
  // turns the certificate down.
  bool handshaken() { return Join().handshaken_; }

 private:
  // The recorded fields are written by the server's thread without a lock. Joining first makes it
  // correct to read them from the test; after the first call the thread is no longer joinable and
  // further calls return at once.
  ScriptedServer& Join() {
    if (thread_.joinable()) thread_.join();
    return *this;
  }

  // Runs on the server's thread. Each step goes through three stages in a fixed order: read what
  // is expected, send the reply, take up TLS. A departure from the script is recorded as a problem
  // and ends the session. A failed write or handshake ends it without one, because some tests
  // bring that about on purpose and check it through handshaken().
  void Serve() {
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) return;
    if (options_.implicit_tls && !Handshake()) return;
    // An empty greeting writes no bytes and counts as sent. The server then stays connected and
    // silent, which the time limit tests use.
    if (!Send(greeting_)) return;
    for (const Step& step : script_) {
      if (step.expect == kMessage) {
        std::optional<std::string> line;
        // The message's lines land in lines_ like any others, in their encoded form. A line of the
        // message that is a single dot arrives as ".." and so does not end the loop early.
        while ((line = ReadLine()) && *line != ".") {
        }
        if (!line) return Problem("connection ended inside the message");
      } else if (step.expect == kChunk) {
        std::size_t size = 0;
        // The BDAT command must have been read by the step before this one, so that it is the last
        // recorded line: "BDAT 7 LAST" gives 7. The chunk is then taken by count, since its
        // content may look like commands or contain a line with a lone dot.
        if (lines_.empty() || std::sscanf(lines_.back().c_str(), "BDAT %zu", &size) != 1) {
          return Problem("no BDAT size before the chunk");
        }
        if (!ReadBytes(size)) return Problem("connection ended inside the chunk");
      } else if (!step.expect.empty()) {
        std::optional<std::string> line = ReadLine();
        if (!line) return Problem("connection ended; expected " + step.expect);
        // Returning leaves the socket open, as it is a member. The client then gets no answer and
        // ends on its own time limit, so a wrong command shows up as a problem here and as a
        // time-out on the client's side.
        if (!line->starts_with(step.expect)) return Problem("got " + *line + "; expected " + step.expect);
      }
      if (!step.reply.empty()) {
        // Copied before the reply is sent. Afterwards the client's answer to it could already be
        // among the bytes, and it would no longer be clear what was sent without waiting.
        received_at_replies_.push_back(wire_);
        if (!Send(step.reply)) return;
      }
      // The handshake comes after the reply because the answer to STARTTLS still travels in the
      // clear.
      if (step.tls && !Handshake()) return;
    }
    if (options_.hang_up) {
      // Once a handshake has taken place the socket lives inside the TLS stream, so whichever
      // holds it is closed. The close is made on the socket itself, without the closing exchange
      // of TLS.
      boost::system::error_code ignored;
      (tls_ ? tls_->next_layer() : socket_).close(ignored);
      return;
    }
    // Reads on until the client closes. Whatever it sends beyond the script is recorded too, so a
    // test that compares all lines notices a command too many.
    while (ReadLine()) {
    }
  }

  // Returns void so that Serve can record a problem and leave in a single return statement.
  void Problem(std::string what) { problems_.push_back(std::move(what)); }

  // Used both before the greeting and after a STARTTLS reply. The socket is moved into the stream,
  // and from then on Send and Fill go through it because tls_ is set. There is no way back to the
  // plain socket, so a session can have one handshake at most.
  bool Handshake() {
    // Bytes already read in the clear must not be taken for the first lines under TLS. They remain
    // in wire_, which keeps the whole record.
    in_.clear();
    tls_.emplace(std::move(socket_), ssl_);
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::server, ec);
    if (ec) return false;
    handshaken_ = true;
    // The name is null when the client sent none, as with an address for a host; sni_ then stays
    // nullopt. It is read only after a completed handshake, so after a refused one sni_ is unset
    // whatever the client sent.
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

  // Takes `size` bytes as they come, whatever they hold.
  bool ReadBytes(std::size_t size) {
    while (in_.size() < size) {
      if (!Fill()) return false;
    }
    in_.erase(0, size);
    return true;
  }

  // The single place where bytes come in. They are added both to in_, from which the readers take
  // them, and to wire_, which is never shortened. Under TLS both get the decrypted bytes.
  bool Fill() {
    char buf[4096];
    boost::system::error_code ec;
    std::size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : socket_.read_some(asio::buffer(buf), ec);
    // Bytes that arrive together with an error are kept; the end of the connection is then
    // reported by the next call, which gets none.
    if (n == 0 && ec) return false;
    in_.append(buf, n);
    wire_.append(buf, n);
    return true;
  }

  // Hands out one line without its LF and without one CR before it, and records it in lines_. Only
  // a single CR is dropped, so "cr\r\r\n" keeps one. If the connection ends in the middle of a
  // line, the rest appears in wire_ alone and the result is nullopt.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (std::size_t eol = in_.find('\n'); eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 1);
        if (line.ends_with('\r')) line.pop_back();
        lines_.push_back(line);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  std::string greeting_;
  std::vector<Step> script_;
  ServerOptions options_;
  // Declared before the acceptor and the sockets, which refer to it and so must be destroyed
  // first. Only blocking calls are made on them, so this context is never run.
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  // Empty until a handshake starts; afterwards it owns the connection and socket_ is an empty
  // shell.
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  // Bytes received and not yet taken by ReadLine or ReadBytes.
  std::string in_;
  std::vector<std::string> lines_;
  std::string wire_;
  std::vector<std::string> received_at_replies_;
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
  // One value for each of the limits, so that a test shortens just those it wants to run out.
  Limits l;
  l.connect = l.handshake = l.greeting = l.command = l.mail = l.rcpt = l.data = l.data_block =
      l.end_of_data = std::chrono::seconds(10);
  return l;
}

// In order: the identity to act as, which is empty here, the user name, the password and the host
// the credentials are meant for. The loopback address matters: the client sends a password without
// TLS to a local host, but not to a named one.
const PlainAuth kLoopbackAuth{"", "joe", "s3cret", "127.0.0.1"};
// base64("\0joe\0s3cret")
const std::string kAuthLine = "AUTH PLAIN AGpvZQBzM2NyZXQ=";

// The first line is the server's name, so the entries are PIPELINING and AUTH. PIPELINING is
// offered here without being used: the client sends commands together only when its options ask
// for it.
const std::string kEhloAuth = R("250-mx.example\r\n250-PIPELINING\r\n250 AUTH PLAIN LOGIN");

// Fits a message from a@x to the single recipient b@y. The expected texts are prefixes, so the
// MAIL step also takes a command with a BODY parameter behind the address.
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
  // Compared in full and in order, unlike the script's prefixes. A QUIT that should not be sent,
  // or a missing "*", shows here even when the script ran to its end.
  std::vector<std::string> lines;  // every line the server received, message lines included
};

// Each row plays one whole send and compares three things: the error's text, the lines the server
// received, and whether the script was followed. Together the rows fix how a send ends: with QUIT
// after success, with "*" and QUIT after a refused login, and by closing without QUIT after a
// refused greeting, HELO, MAIL, RCPT, DATA or end of data.
TEST(SendMail, FollowsTheExchange) {
  const std::vector<std::string> msg_lines = {"Subject:x", "", "body"};
  // Puts the message between the commands before and after it. "Subject:x\n\nbody" reaches the
  // server as three lines and the closing dot, so a head of five commands and a tail of {"QUIT"}
  // give ten expected lines.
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
      {"QUIT refused after the mail was taken: sent all the same",
       R("220 mx"),
       Concat({{"EHLO", kEhloAuth}, {"AUTH", R("235 ok")}, {"MAIL", R("250 ok")}, {"RCPT", R("250 ok")},
               {"DATA", R("354 go")}, {kMessage, R("250 ok")}},
              {{"QUIT", R("500 what")}}),
       "127.0.0.1",
       {"b@y"},
       "",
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
    // A null pointer means no login at all, which is not the same as credentials with an empty
    // host. The pointer to the local auth stays valid, since RunTask returns only after the send
    // has ended.
    Error e = RunTask(SendMail(server.addr(), c.auth_host.empty() ? nullptr : &auth, "a@x", c.to, "Subject:x\n\nbody",
                           TestLimits()));
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.failed(), !c.error.empty());
    // lines() waits for the server's thread, which ends when the client has closed; by then all
    // that the client sent has been read.
    EXPECT_THAT(server.lines(), ElementsAreArray(c.lines));
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// Compares raw bytes, since lines() hides how a line ended. In the message ".top" becomes "..top",
// the lone dot becomes "..", the lone LF after "top" gains a CR, "lone\rcr\r\r\n" passes
// unchanged, and "end." gets the line end it lacked before the closing dot line.
TEST(SendMail, ExactBytesOnTheWire) {
  ScriptedServer server(R("220 mx"), {{"EHLO", R("250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN")},
                                      {"AUTH", R("235 ok")},
                                      {"MAIL", R("250 ok")},
                                      {"RCPT", R("250 ok")},
                                      {"RCPT", R("250 ok")},
                                      {"DATA", R("354 go")},
                                      {kMessage, R("250 queued")},
                                      {"QUIT", R("221 bye")}});
  // With an identity given, the login text is "ops", "joe" and "s3cret" with NUL bytes between
  // them; in the other tests the first part is empty and the text starts with NUL.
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
    // Takes a free port and gives it back at the end of the block, which leaves an address that
    // refuses connections.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a@x\r\nRSET", {"b@y"}}, {"a@x\n", {"b@y"}}, {"a@x", {"b@y", "c@z\rDATA"}}, {"a@x", {"\n"}}};
  for (const auto& [from, to] : cases) {
    // If the client dialled before checking the addresses, the error would be the refused
    // connection instead. The same text for a sender and for a later recipient shows that the
    // whole list is checked first.
    EXPECT_EQ(RunTask(SendMail(addr, nullptr, from, to, "m", TestLimits())).text(),
              "smtp: A line must not contain CR or LF");
  }
  // The counterpart to the loop: with proper addresses the same call does reach the dialling step,
  // so the port really refuses connections.
  EXPECT_EQ(RunTask(SendMail(addr, nullptr, "a@x", {"b@y"}, "m", TestLimits())).text(),
            "dial tcp " + addr + ": connection refused");
}

TEST(SendMail, BracketedIPv6HostIsComparedWithoutBrackets) {
  try {
    asio::io_context io;
    // Binding fails when the machine has no IPv6 loopback; the test is then skipped instead of
    // reported as failed.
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
  // The server's address is "[::1]:port" in both rows, from which the client takes the host "::1".
  // Credentials for "::1" match it, while credentials for "[::1]" do not and lead to QUIT without
  // a login.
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
    // Only the limits under which the rows stall are cut short. The others keep their ten seconds,
    // so a slow machine does not make the send give up at a step before the one being tested.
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
  // Two texts are accepted because the closed connection may be noticed when the command is
  // written or only when its reply is read; which one comes first depends on timing. The system's
  // own description follows the colon.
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
  // The connection is moved into the client, which owns it from here on.
  co_return co_await Client::Open(std::move(*conn), name, limits);
}

// The credentials match the host, so the missing encryption is the only reason to refuse. The
// server sees EHLO and QUIT but no AUTH line, which means that the password did not leave.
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

// Once both EHLO and HELO have failed, each later step returns the stored error without sending
// anything, as the two received lines show. Extension has no error to return and answers nullopt.
TEST(Client, FailedGreetingIsRememberedByLaterSteps) {
  ScriptedServer server(R("220 mx"), {{"EHLO", R("500 no")}, {"HELO", R("554 5.7.1 not you")}});
  std::vector<std::string> errors;
  std::optional<std::string> auth;
  // Returns a dummy int because RunTask keeps the result in a std::optional, which cannot hold
  // void.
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
  // Starts as true so that the check below fails if the coroutine ends before it asks the client.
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

// A refusal at the end of the data is returned by Close and does not spoil the session: Quit after
// it still gets its reply.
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
    // The first piece ended with a line feed, so this one starts a line and its dot is doubled,
    // giving "..part two". Close then ends the open line and sends the final dot.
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
  // Gives 211,748 bytes, far more than one read of the server takes, so the message crosses many
  // buffers. Every seventh line starts with a dot, 2,858 in all, which makes the encoded size
  // differ from the plain one.
  for (int i = 0; i < 20000; ++i) body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\n";
  ScriptedServer server(R("220 mx"), Concat({{"EHLO", kEhloAuth}}, Tail()));
  Error e = RunTask(SendMail(server.addr(), nullptr, "a@x", {"b@y"}, body, TestLimits()));
  EXPECT_TRUE(e.ok()) << e.text();
  // The expected bytes come from the same encoder that the table tests above check, so this test
  // is about the transport: nothing lost, repeated or out of order.
  DataEncoder enc;
  std::string want;
  enc.Encode(body, want);
  enc.Finish(want);
  const std::string& wire = server.wire();
  // Searching for the message together with DATA before it and QUIT after it leaves no room for
  // stray bytes on either side.
  EXPECT_NE(wire.find("DATA\r\n" + want + "QUIT\r\n"), std::string::npos);
}


// As above, with options. They are taken by value, so they live in the coroutine's own frame while
// it is suspended.
asio::awaitable<Result<Client>> OpenPlain(ScriptedServer& server, std::string_view host, ClientOptions options) {
  const std::string name(host);
  const std::string addr = server.addr();
  const Limits limits = TestLimits();
  Result<boost::beast::tcp_stream> conn = co_await tls::DialTCP(addr, limits.connect);
  if (!conn.ok()) co_return conn.error();
  co_return co_await Client::Open(std::move(*conn), name, limits, std::move(options));
}

// What the client sent between one reply of the server and the next: each
// entry is a flight, sent whole before the reply that follows it.
std::vector<std::string> Flights(ScriptedServer& server) {
  const std::vector<std::string>& at = server.received_at_replies();
  std::vector<std::string> out;
  // Starts at 1 because entry 0 is what had arrived when the reply to EHLO was sent. The entries
  // grow by appending, so cutting off the length of the one before leaves what is new: with "EHLO
  // localhost\r\n" before "EHLO localhost\r\nDATA\r\n" the flight is "DATA\r\n". The script's
  // first reply therefore has to be the one to EHLO.
  for (std::size_t i = 1; i < at.size(); ++i) out.push_back(at[i].substr(at[i - 1].size()));
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// ---------------------------------------------------------------------------
// The EHLO name

TEST(Client, GreetsWithTheLocalName) {
  struct Case {
    const char* name;
    std::string local_name;
    std::vector<Step> script;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"a host name", "mx1.example.org", {{"EHLO", R("250 mx")}}, "", {"EHLO mx1.example.org"}},
      {"an address literal, in HELO too", "[192.0.2.1]", {{"EHLO", R("502 no")}, {"HELO", R("250 mx")}}, "",
       {"EHLO [192.0.2.1]", "HELO [192.0.2.1]"}},
      {"empty: localhost", "", {{"EHLO", R("250 mx")}}, "", {"EHLO localhost"}},
      {"a line end: nothing sent", "mx\r\nMAIL FROM:<x@y>", {}, "smtp: A line must not contain CR or LF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(R("220 mx"), c.script);
    Error e = RunTask([&]() -> asio::awaitable<Error> {
      ClientOptions options;
      options.local_name = c.local_name;
      Result<Client> client = co_await OpenPlain(server, "127.0.0.1", options);
      if (!client.ok()) co_return client.error();
      co_return co_await client->Hello();
    }());
    EXPECT_EQ(e.text(), c.error);
    EXPECT_THAT(server.lines(), ElementsAreArray(c.lines));
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// AUTH LOGIN and the automatic choice

TEST(Client, AuthenticatesWithTheChosenMechanism) {
  const std::string kUser = "am9l";        // base64("joe")
  const std::string kPassword = "czNjcmV0";  // base64("s3cret")
  const std::string kAskUser = R("334 VXNlcm5hbWU6");      // "Username:"
  const std::string kAskPassword = R("334 UGFzc3dvcmQ6");  // "Password:"
  const std::vector<Step> kAbandon = {{"*", R("501 ok")}, {"QUIT", R("221 bye")}};
  struct Case {
    const char* name;
    AuthMechanism mechanism;
    std::string offered;  // the AUTH entry's parameters
    // The check for encryption comes before the one for the host: "mail.test" does not match the
    // credentials either, yet the error is "unencrypted connection". The row with "localhost"
    // counts as local, so it gets as far as "wrong host name".
    std::string host;     // the host the client knows; the credentials are for 127.0.0.1
    std::vector<Step> script;
    std::string error;
    std::vector<std::string> lines;  // after EHLO
  } cases[] = {
      {"LOGIN accepted", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       {{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, R("235 2.7.0 ok")}}, "",
       {"AUTH LOGIN", kUser, kPassword}},
      {"LOGIN refused at once", AuthMechanism::kLogin, "PLAIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", R("504 5.5.4 unrecognized authentication type")}}, kAbandon),
       "504 5.5.4 unrecognized authentication type", {"AUTH LOGIN", "*", "QUIT"}},
      {"user name refused", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", kAskUser}, {kUser, R("535 5.7.8 no")}}, kAbandon), "535 5.7.8 no",
       {"AUTH LOGIN", kUser, "*", "QUIT"}},
      {"password refused", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, R("535 5.7.8 bad credentials")}},
              kAbandon),
       "535 5.7.8 bad credentials", {"AUTH LOGIN", kUser, kPassword, "*", "QUIT"}},
      {"multi-line refusal", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, R("535-5.7.8 bad\r\n535 5.7.8 go")}},
              kAbandon),
       "535 5.7.8 bad\n5.7.8 go", {"AUTH LOGIN", kUser, kPassword, "*", "QUIT"}},
      {"prompt not Base64: no user name sent", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", R("334 ?x")}}, kAbandon), "illegal base64 data at input byte 0",
       {"AUTH LOGIN", "*", "QUIT"}},
      {"challenge after the password", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       Concat({{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, kAskUser}}, kAbandon),
       "unexpected server challenge", {"AUTH LOGIN", kUser, kPassword, "*", "QUIT"}},
      {"reply unreadable: neither * nor QUIT", AuthMechanism::kLogin, "LOGIN", "127.0.0.1",
       {{"AUTH LOGIN", kAskUser}, {kUser, R("23")}}, "short response: 23", {"AUTH LOGIN", kUser}},
      {"LOGIN in the clear to a named host", AuthMechanism::kLogin, "LOGIN", "mail.test", {{"QUIT", R("221 bye")}},
       "unencrypted connection", {"QUIT"}},
      {"LOGIN to another host", AuthMechanism::kLogin, "LOGIN", "localhost", {{"QUIT", R("221 bye")}},
       "wrong host name", {"QUIT"}},
      {"auto: PLAIN when listed", AuthMechanism::kAuto, "LOGIN PLAIN", "127.0.0.1", {{kAuthLine, R("235 ok")}}, "",
       {kAuthLine}},
      {"auto: LOGIN when listed alone", AuthMechanism::kAuto, "CRAM-MD5 LOGIN", "127.0.0.1",
       {{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, R("235 ok")}}, "",
       {"AUTH LOGIN", kUser, kPassword}},
      {"auto: mechanism names in any case", AuthMechanism::kAuto, "login", "127.0.0.1",
       {{"AUTH LOGIN", kAskUser}, {kUser, kAskPassword}, {kPassword, R("235 ok")}}, "",
       {"AUTH LOGIN", kUser, kPassword}},
      {"auto: PLAIN when neither is listed", AuthMechanism::kAuto, "CRAM-MD5", "127.0.0.1",
       {{kAuthLine, R("235 ok")}}, "", {kAuthLine}},
      {"auto: PLAIN when the entry is empty", AuthMechanism::kAuto, "", "127.0.0.1",
       {{kAuthLine, R("235 ok")}}, "", {kAuthLine}},
      {"plain: whatever is listed", AuthMechanism::kPlain, "LOGIN", "127.0.0.1", {{kAuthLine, R("235 ok")}}, "",
       {kAuthLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list leaves the line as "250 AUTH" without a blank at its end, so that row tests an
    // entry that has no parameters.
    const std::string ehlo = R("250-mx\r\n250 AUTH" + (c.offered.empty() ? "" : " " + c.offered));
    ScriptedServer server(R("220 mx"), Concat({{"EHLO", ehlo}}, c.script));
    Error e = RunTask([&]() -> asio::awaitable<Error> {
      ClientOptions options;
      options.mechanism = c.mechanism;
      Result<Client> client = co_await OpenPlain(server, c.host, options);
      if (!client.ok()) co_return client.error();
      co_return co_await client->Auth(kLoopbackAuth);
    }());
    EXPECT_EQ(e.text(), c.error);
    EXPECT_THAT(e.text(), ::testing::Not(HasSubstr("s3cret")));
    // The password must not show in its encoded form either, since Base64 is no protection.
    EXPECT_THAT(e.text(), ::testing::Not(HasSubstr(kPassword)));
    std::vector<std::string> lines = {"EHLO localhost"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(server.lines(), ElementsAreArray(lines));
    std::string wire;
    for (const std::string& l : lines) wire += l + "\r\n";
    // The wire holds exactly the expected lines with CR LF after each, so a line ended in another
    // way would show here.
    EXPECT_EQ(server.wire(), wire);
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// XOAUTH2

TEST(Client, SignsInWithABearerToken) {
  // base64("user=joe\x01auth=Bearer tok-9\x01\x01")
  const std::string kLine = "AUTH XOAUTH2 dXNlcj1qb2UBYXV0aD1CZWFyZXIgdG9rLTkBAQ==";
  const std::string kChallenge = R("334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=");
  struct Case {
    const char* name;
    std::string host;  // the host the client knows; the token is for 127.0.0.1
    // In the row with the challenge the second step expects "", so the server sends the final
    // reply without waiting for the client's empty line. That line is read afterwards and checked
    // through the list of lines.
    std::vector<Step> script;
    std::string error;
    // The reply code of the refusal; 0 when the client itself stopped or the reply could not be
    // read.
    int code;
    std::vector<std::string> lines;  // after EHLO
  } cases[] = {
      {"accepted", "127.0.0.1", {{kLine, R("235 2.7.0 Accepted")}}, "", 0, {kLine}},
      {"refused at once: the session stays open", "127.0.0.1",
       {{kLine, R("535 5.7.3 Authentication unsuccessful")}}, "535 5.7.3 Authentication unsuccessful", 535,
       {kLine}},
      {"error challenge: an empty line, then the final reply", "127.0.0.1",
       {{kLine, kChallenge}, {"", R("535-5.7.8 Username and Password not accepted\r\n535 5.7.8 go")}},
       "535 5.7.8 Username and Password not accepted\n5.7.8 go", 535, {kLine, ""}},
      {"another code", "127.0.0.1", {{kLine, R("454 4.7.0 try later")}}, "454 4.7.0 try later", 454, {kLine}},
      {"in the clear to a named host: only QUIT", "mail.test", {{"QUIT", R("221 bye")}},
       "unencrypted connection", 0, {"QUIT"}},
      {"to another host: only QUIT", "localhost", {{"QUIT", R("221 bye")}}, "wrong host name", 0, {"QUIT"}},
      {"reply unreadable", "127.0.0.1", {{kLine, R("23")}}, "short response: 23", 0, {kLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(R("220 mx"), Concat({{"EHLO", R("250-mx\r\n250 AUTH XOAUTH2")}}, c.script));
    Error e = RunTask([&]() -> asio::awaitable<Error> {
      Result<Client> client = co_await OpenPlain(server, c.host);
      if (!client.ok()) co_return client.error();
      const BearerAuth auth{"joe", "tok-9", "127.0.0.1"};
      co_return co_await client->AuthXOAuth2(auth);
    }());
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.reply_code(), c.code);
    EXPECT_THAT(e.text(), ::testing::Not(HasSubstr("tok-9")));
    std::vector<std::string> lines = {"EHLO localhost"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(server.lines(), ElementsAreArray(lines));
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// The names are compared as whole words without regard to case: "xoauth2" counts as an offer, and
// "XOAUTH" does not, although it is the start of the name asked for.
TEST(Client, TellsWhetherAMechanismIsOffered) {
  struct Case {
    std::string ehlo;
    bool offered;
  } cases[] = {
      {R("250-mx\r\n250 AUTH PLAIN XOAUTH2"), true},
      {R("250-mx\r\n250 AUTH xoauth2"), true},
      {R("250-mx\r\n250 AUTH PLAIN LOGIN XOAUTH"), false},
      {R("250-mx\r\n250 8BITMIME"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ehlo);
    ScriptedServer server(R("220 mx"), {{"EHLO", c.ehlo}});
    bool offered = RunTask([&]() -> asio::awaitable<bool> {
      Result<Client> client = co_await OpenPlain(server, "127.0.0.1");
      if (!client.ok()) co_return false;
      co_return co_await client->OffersAuth("XOAUTH2");
    }());
    EXPECT_EQ(offered, c.offered);
  }
}

// ---------------------------------------------------------------------------
// One mail's transaction: one command at a time, pipelined, chunked

const std::string kOffersBoth = R("250-mx\r\n250-PIPELINING\r\n250 CHUNKING");
const std::string kOffersPipelining = R("250-mx\r\n250 PIPELINING");
const std::string kOffersChunking = R("250-mx\r\n250 CHUNKING");
// Carries 8BITMIME, so with this server the expected MAIL command ends in BODY=8BITMIME.
const std::string kOffersNeither = R("250-mx\r\n250 8BITMIME");

struct TransactionCase {
  const char* name;
  std::string ehlo;
  // The client's own option. Commands go out together only if this is set and the server lists
  // PIPELINING; chunking works in the same way with CHUNKING.
  bool pipelining;
  bool chunking;
  std::vector<std::string> to;
  std::string message;
  std::vector<Step> script;  // after EHLO
  bool hang_up;              // the server closes after the script
  // The outcome.
  std::string error;
  // Where the transaction failed; kNone after success.
  Phase step;
  // The recipient whose command failed, and empty for a failure at another step.
  std::string rcpt;
  int code;
  // Tells whether the bytes that end the message went out. If they did, a failure without a reply
  // leaves open whether the server took the mail.
  bool end_sent;
  // No further command can be sent. This is so after a 421, after a closed connection, and when
  // the client had to break off itself.
  bool session_lost;
  // What the client sent before each reply after EHLO's. After a failed
  // transaction on a session that is not lost the test sends RSET, then
  // QUIT on every session that is not lost, so a reply left unread shows.
  std::vector<std::string> flights;
  // Bytes that got no reply, such as a message sent just before the server hung up; no flight can
  // show them.
  std::string tail = "";  // what came after the last reply
};

const std::vector<Step> kQuit = {{"QUIT", R("221 bye")}};
const std::vector<Step> kResetQuit = {{"RSET", R("250 ok")}, {"QUIT", R("221 bye")}};

// Runs each row against a server of its own and then goes on using the session, because a reply
// left unread would be taken as the answer to the next command. Had one of the 503 replies to a
// refused flight not been read, RSET would receive it and fail.
void RunTransactions(const std::vector<TransactionCase>& cases) {
  for (const TransactionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions server_options;
    server_options.hang_up = c.hang_up;
    ScriptedServer server(R("220 mx"), Concat({{"EHLO", c.ehlo}}, c.script), server_options);
    Transaction t;
    // Both start out without an error, so the checks below also pass for sessions on which they
    // are not sent.
    Error reset, quit;
    RunTask([&]() -> asio::awaitable<int> {
      ClientOptions options;
      options.pipelining = c.pipelining;
      options.chunking = c.chunking;
      Result<Client> client = co_await OpenPlain(server, "127.0.0.1", options);
      if (!client.ok()) {
        t.error = client.error();
        co_return 0;
      }
      t = co_await client->Send("a@x", c.to, c.message);
      // A session reported as lost must be left alone. On any other, RSET clears the failed
      // transaction before QUIT; after a success there is nothing to clear.
      if (!t.session_lost) {
        if (!t.ok()) reset = co_await client->Reset();
        quit = co_await client->Quit();
      }
      co_return 0;
    }());
    EXPECT_EQ(t.error.text(), c.error);
    EXPECT_EQ(t.step, c.step);
    EXPECT_EQ(t.rcpt, c.rcpt);
    EXPECT_EQ(t.code(), c.code);
    EXPECT_EQ(t.end_sent, c.end_sent);
    EXPECT_EQ(t.session_lost, c.session_lost);
    EXPECT_TRUE(reset.ok()) << reset.text();
    EXPECT_TRUE(quit.ok()) << quit.text();
    EXPECT_THAT(Flights(server), ElementsAreArray(c.flights));
    // The flights cover only what was answered. Comparing the whole wire as well catches bytes
    // sent after the last reply, which have to be named in the row's tail.
    EXPECT_EQ(server.wire(), "EHLO localhost\r\n" + Joined(c.flights) + c.tail);
    EXPECT_THAT(server.problems(), ::testing::IsEmpty());
  }
}

// Each flight holds a single command here, either because the options are off or because the
// server does not offer PIPELINING. In the chunked row ".a\nb" becomes ".a\r\nb\r\n", which is 2 +
// 2 + 1 + 2 = 7 bytes and gives "BDAT 7 LAST"; command and chunk leave together, but only after
// the reply to RCPT.
TEST(Transaction, OneCommandAtATime) {
  RunTransactions({
      {"options off, both offered: today's exchange", kOffersBoth, false, false, {"b@y"}, "hello",
       Concat({{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("354 go")}, {kMessage, R("250 ok")}}, kQuit),
       false, "", Phase::kNone, "", 0, true, false,
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "hello\r\n.\r\n", "QUIT\r\n"}},
      {"pipelining asked, not offered", kOffersNeither, true, false, {"b@y"}, "hello",
       Concat({{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("354 go")}, {kMessage, R("250 ok")}}, kQuit),
       false, "", Phase::kNone, "", 0, true, false,
       {"MAIL FROM:<a@x> BODY=8BITMIME\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "hello\r\n.\r\n", "QUIT\r\n"}},
      {"421 to RCPT: the session is lost", kOffersBoth, false, false, {"b@y", "c@y"}, "hello",
       {{"MAIL", R("250 ok")}, {"RCPT", R("421 4.4.2 closing")}}, true, "421 4.4.2 closing", Phase::kRcpt, "b@y", 421,
       false, true, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n"}},
      {"end of data refused: its code", kOffersBoth, false, false, {"b@y"}, "hello",
       Concat({{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("354 go")}, {kMessage, R("554 5.7.1 spam")}},
              kResetQuit),
       false, "554 5.7.1 spam", Phase::kEndOfData, "", 554, true, false,
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n", "hello\r\n.\r\n", "RSET\r\n", "QUIT\r\n"}},
      {"closed before the end of data reply", kOffersBoth, false, false, {"b@y"}, "hello",
       {{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("354 go")}, {kMessage, ""}}, true,
       "smtp: reading the end of data reply from 127.0.0.1: connection closed by the server", Phase::kEndOfData, "", 0,
       true, true, {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "DATA\r\n"}, "hello\r\n.\r\n"},
      {"CHUNKING without PIPELINING: BDAT after the RCPT reply", kOffersChunking, true, true, {"b@y"}, ".a\nb",
       Concat({{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"BDAT 7 LAST", ""}, {kChunk, R("250 queued")}}, kQuit),
       false, "", Phase::kNone, "", 0, true, false,
       {"MAIL FROM:<a@x>\r\n", "RCPT TO:<b@y>\r\n", "BDAT 7 LAST\r\n.a\r\nb\r\n", "QUIT\r\n"}},
  });
}

// With pipelining the replies come in a block and are matched to the commands by their order. The
// first failure is the one reported: when MAIL is refused, the 503 replies that follow from it are
// read and dropped.
TEST(Transaction, PipelinedRepliesFailingAtEachPosition) {
  const std::string kTwo = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nDATA\r\n";
  const std::string kOne = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";
  // The server answers only once the whole flight is in.
  auto flight = [](std::vector<std::string> replies, bool two = true) {
    std::vector<Step> steps = {{"MAIL FROM:<a@x>", ""}, {"RCPT TO:<b@y>", ""}};
    if (two) steps.push_back({"RCPT TO:<c@y>", ""});
    std::string all;
    for (const std::string& r : replies) all += R(r);
    steps.push_back({"DATA", all});
    return steps;
  };
  // When a later recipient is refused but DATA is accepted, the server already waits for the
  // message, and ending it with a dot would deliver it to the recipients taken so far. The client
  // therefore closes the connection, and the row expects a lost session with nothing sent after
  // the flight. A recipient with a line end is found before the flight leaves, so that row has no
  // MAIL command either.
  RunTransactions({
      {"all accepted: one flight, then the message", kOffersBoth, true, false, {"b@y", "c@y"}, "hello",
       Concat(Concat(flight({"250 ok", "250 ok", "250 ok", "354 go"}), {{kMessage, R("250 queued")}}), kQuit), false,
       "", Phase::kNone, "", 0, true, false, {kTwo, "hello\r\n.\r\n", "QUIT\r\n"}},
      {"MAIL refused: every reply is read", kOffersBoth, true, false, {"b@y", "c@y"}, "hello",
       Concat(flight({"550 5.7.1 sender refused", "503 5.5.1 no MAIL", "503 5.5.1 no MAIL", "503 5.5.1 no MAIL"}),
              kResetQuit),
       false, "550 5.7.1 sender refused", Phase::kMail, "", 550, false, false, {kTwo, "RSET\r\n", "QUIT\r\n"}},
      {"first RCPT refused", kOffersBoth, true, false, {"b@y"}, "hello",
       Concat(flight({"250 ok", "550 5.1.1 no such user", "554 5.5.1 no valid recipients"}, false), kResetQuit),
       false, "550 5.1.1 no such user", Phase::kRcpt, "b@y", 550, false, false, {kOne, "RSET\r\n", "QUIT\r\n"}},
      {"first of two RCPTs refused, DATA refused", kOffersBoth, true, false, {"b@y", "c@y"}, "hello",
       Concat(flight({"250 ok", "550 5.1.1 no b", "550 5.1.1 no c", "554 5.5.1 no valid recipients"}), kResetQuit),
       false, "550 5.1.1 no b", Phase::kRcpt, "b@y", 550, false, false, {kTwo, "RSET\r\n", "QUIT\r\n"}},
      {"later RCPT refused, DATA accepted: closed, no message, no dot", kOffersBoth, true, false, {"b@y", "c@y"},
       "hello", flight({"250 ok", "250 ok", "550 5.1.1 no c", "354 go"}), false, "550 5.1.1 no c", Phase::kRcpt,
       "c@y", 550, false, true, {kTwo}},
      {"DATA refused", kOffersBoth, true, false, {"b@y"}, "hello",
       Concat(flight({"250 ok", "250 ok", "451 4.3.0 try later"}, false), kResetQuit), false, "451 4.3.0 try later",
       Phase::kData, "", 451, false, false, {kOne, "RSET\r\n", "QUIT\r\n"}},
      {"421 to MAIL: lost, the rest not awaited", kOffersBoth, true, false, {"b@y"}, "hello",
       flight({"421 4.3.2 shutting down"}, false), true, "421 4.3.2 shutting down", Phase::kMail, "", 421, false, true,
       {kOne}},
      {"closed after the MAIL reply", kOffersBoth, true, false, {"b@y"}, "hello", flight({"250 ok"}, false), true,
       "smtp: reading the RCPT reply from 127.0.0.1: connection closed by the server", Phase::kRcpt, "b@y", 0, false,
       true, {kOne}},
      {"end of data refused", kOffersBoth, true, false, {"b@y"}, "hello",
       Concat(Concat(flight({"250 ok", "250 ok", "354 go"}, false), {{kMessage, R("554 5.7.1 spam")}}), kResetQuit),
       false, "554 5.7.1 spam", Phase::kEndOfData, "", 554, true, false,
       {kOne, "hello\r\n.\r\n", "RSET\r\n", "QUIT\r\n"}},
      {"a line end in a later recipient: nothing sent", kOffersBoth, true, false, {"b@y", "c@y>\r\nRSET"}, "hello",
       kResetQuit, false, "smtp: A line must not contain CR or LF", Phase::kRcpt, "c@y>\r\nRSET", 0, false, false,
       {"RSET\r\n", "QUIT\r\n"}},
  });
}

// The number of recipients decides when the chunk goes out. With one, it joins the first flight,
// since a refusal leaves nobody to deliver to. With two, it waits for the replies, because a chunk
// sent along would reach b@y even if c@y was refused.
TEST(Transaction, ChunkedRepliesFailingAtEachPosition) {
  // ".a\nb" as a chunk: CR LF line ends, the last line ended, the dot kept.
  const std::string kOneFlight = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nBDAT 7 LAST\r\n.a\r\nb\r\n";
  const std::string kEnvelopeTwo = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\n";
  // The replies hang on the chunk step, so nothing is answered before the chunk's last byte is in.
  auto one_flight = [](std::vector<std::string> replies) {
    std::string all;
    for (const std::string& r : replies) all += R(r);
    return std::vector<Step>{{"MAIL FROM:<a@x>", ""}, {"RCPT TO:<b@y>", ""}, {"BDAT 7 LAST", ""}, {kChunk, all}};
  };
  // Here the block of replies comes after the second RCPT; the client must have them before it
  // sends BDAT.
  auto envelope_two = [](std::vector<std::string> replies) {
    std::string all;
    for (const std::string& r : replies) all += R(r);
    return std::vector<Step>{{"MAIL FROM:<a@x>", ""}, {"RCPT TO:<b@y>", ""}, {"RCPT TO:<c@y>", all}};
  };
  // In the rows with a single flight end_sent is true even when MAIL or RCPT was refused, as BDAT
  // with LAST had already left. An empty message has no chunk step: "BDAT 0 LAST" is followed by
  // no bytes, so the replies are tied to the command line itself.
  RunTransactions({
      {"one recipient: MAIL, RCPT and BDAT in one flight", kOffersBoth, true, true, {"b@y"}, ".a\nb",
       Concat(one_flight({"250 ok", "250 ok", "250 2.0.0 queued"}), kQuit), false, "", Phase::kNone, "", 0, true,
       false, {kOneFlight, "QUIT\r\n"}},
      {"one recipient, MAIL refused: the chunk went to nobody", kOffersBoth, true, true, {"b@y"}, ".a\nb",
       Concat(one_flight({"550 5.7.1 sender refused", "503 5.5.1 no MAIL", "503 5.5.1 no MAIL"}), kResetQuit), false,
       "550 5.7.1 sender refused", Phase::kMail, "", 550, true, false, {kOneFlight, "RSET\r\n", "QUIT\r\n"}},
      {"one recipient, refused", kOffersBoth, true, true, {"b@y"}, ".a\nb",
       Concat(one_flight({"250 ok", "550 5.1.1 no such user", "554 5.5.1 no valid recipients"}), kResetQuit), false,
       "550 5.1.1 no such user", Phase::kRcpt, "b@y", 550, true, false, {kOneFlight, "RSET\r\n", "QUIT\r\n"}},
      {"BDAT refused: as the end of data", kOffersBoth, true, true, {"b@y"}, ".a\nb",
       Concat(one_flight({"250 ok", "250 ok", "554 5.7.1 spam"}), kResetQuit), false, "554 5.7.1 spam",
       Phase::kEndOfData, "", 554, true, false, {kOneFlight, "RSET\r\n", "QUIT\r\n"}},
      {"BDAT answered 421", kOffersBoth, true, true, {"b@y"}, ".a\nb",
       one_flight({"250 ok", "250 ok", "421 4.3.2 closing"}), true, "421 4.3.2 closing", Phase::kEndOfData, "", 421,
       true, true, {kOneFlight}},
      {"closed before the BDAT reply", kOffersBoth, true, true, {"b@y"}, ".a\nb", one_flight({"250 ok", "250 ok"}),
       true, "smtp: reading the end of data reply from 127.0.0.1: connection closed by the server",
       Phase::kEndOfData, "", 0, true, true, {kOneFlight}},
      {"two recipients: BDAT only after both were accepted", kOffersBoth, true, true, {"b@y", "c@y"}, ".a\nb",
       Concat(Concat(envelope_two({"250 ok", "250 ok", "250 ok"}), {{"BDAT 7 LAST", ""}, {kChunk, R("250 queued")}}),
              kQuit),
       false, "", Phase::kNone, "", 0, true, false, {kEnvelopeTwo, "BDAT 7 LAST\r\n.a\r\nb\r\n", "QUIT\r\n"}},
      {"two recipients, the later refused: no BDAT at all", kOffersBoth, true, true, {"b@y", "c@y"}, ".a\nb",
       Concat(envelope_two({"250 ok", "250 ok", "550 5.1.1 no c"}), kResetQuit), false, "550 5.1.1 no c",
       Phase::kRcpt, "c@y", 550, false, false, {kEnvelopeTwo, "RSET\r\n", "QUIT\r\n"}},
      {"two recipients, BDAT refused", kOffersBoth, true, true, {"b@y", "c@y"}, ".a\nb",
       Concat(Concat(envelope_two({"250 ok", "250 ok", "250 ok"}),
                     {{"BDAT 7 LAST", ""}, {kChunk, R("552 5.3.4 too big")}}),
              kResetQuit),
       false, "552 5.3.4 too big", Phase::kEndOfData, "", 552, true, false,
       {kEnvelopeTwo, "BDAT 7 LAST\r\n.a\r\nb\r\n", "RSET\r\n", "QUIT\r\n"}},
      {"an empty message: BDAT 0 LAST", kOffersBoth, true, true, {"b@y"}, "",
       Concat({{"MAIL", ""}, {"RCPT", ""}, {"BDAT 0 LAST", R("250 ok") + R("250 ok") + R("250 ok")}}, kQuit), false, "",
       Phase::kNone, "", 0, true, false, {"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nBDAT 0 LAST\r\n", "QUIT\r\n"}},
  });
}

// One transaction over a plain session opened with `options`; a failure to
// open is the transaction's error.
Transaction SendOnce(ScriptedServer& server, ClientOptions options, const std::vector<std::string>& to,
                     std::string_view message, const BeforeEnd* before_end = nullptr) {
  // The lambda and the coroutine refer to this function's parameters, which stay alive because
  // RunTask blocks until the end. No QUIT is sent, so a script used with this ends at the
  // message's reply.
  return RunTask([&]() -> asio::awaitable<Transaction> {
    Result<Client> client = co_await OpenPlain(server, "127.0.0.1", options);
    Transaction out;
    if (!client.ok()) {
      out.error = client.error();
      co_return out;
    }
    out = co_await client->Send("a@x", to, message, before_end);
    co_return out;
  }());
}

// The caller's step before the end of the message runs once; a failing one
// stops the mail before what carries its end (with BDAT in the first
// flight, before that flight) leaves.
TEST(Transaction, BeforeEndRunsFirstAndMayStopTheEnd) {
  struct Case {
    const char* name;
    std::string ehlo;
    bool pipelining, chunking;
    std::vector<Step> script;  // after EHLO, up to the end
    // Must be absent from the wire when the step fails. For the single flight this is "MAIL": the
    // end travels in that flight, so all of it has to be held back.
    std::string end;           // what carries the end on the wire
  } cases[] = {
      {"data", kOffersNeither, false, false,
       {{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"DATA", R("354 go")}, {kMessage, R("250 2.0.0 queued as 7F3")}},
       "m\r\n.\r\n"},
      {"bdat after the rcpt", kOffersChunking, false, true,
       {{"MAIL", R("250 ok")}, {"RCPT", R("250 ok")}, {"BDAT 3 LAST", ""}, {kChunk, R("250 2.0.0 queued as 7F3")}},
       "BDAT"},
      {"bdat in the first flight", kOffersBoth, true, true,
       {{"MAIL FROM:<a@x>", ""}, {"RCPT TO:<b@y>", ""}, {"BDAT 3 LAST", ""},
        {kChunk, R("250 ok") + R("250 ok") + R("250 2.0.0 queued as 7F3")}},
       "MAIL"},
  };
  for (const Case& c : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fail ? ", failing" : ""));
      ServerOptions server_options;
      server_options.hang_up = fail;
      ScriptedServer server(R("220 mx"), Concat({{"EHLO", c.ehlo}}, c.script), server_options);
      int calls = 0;
      // Refers to calls and fail, and is handed over by address; it has to live until SendOnce
      // returns.
      const BeforeEnd before_end = [&]() -> asio::awaitable<Error> {
        ++calls;
        co_return fail ? Error("queue store: disk full") : Error();
      };
      ClientOptions options;
      options.pipelining = c.pipelining;
      options.chunking = c.chunking;
      Transaction t = SendOnce(server, options, {"b@y"}, "m", &before_end);
      // Counted in both runs: the step must be neither skipped nor repeated.
      EXPECT_EQ(calls, 1);
      if (fail) {
        EXPECT_EQ(t.error.text(), "queue store: disk full");
        EXPECT_EQ(t.step, Phase::kMessage);
        EXPECT_FALSE(t.end_sent);
        // The session counts as lost in all three forms, also where no command of the transaction
        // had been sent yet.
        EXPECT_TRUE(t.session_lost);
        EXPECT_EQ(server.wire().find(c.end), std::string::npos) << server.wire();
      } else {
        EXPECT_TRUE(t.ok()) << t.error.text();
        // After success the last reply is kept with the transaction, so a caller can read the
        // server's queue name from it.
        EXPECT_EQ(t.reply.text, "2.0.0 queued as 7F3");
      }
    }
  }
}

// A flight holds at most 100 commands. MAIL and the recipients 0 to 98 fill the first one; the
// recipients 99 to 149 and DATA make the second, with 52 commands. The message follows as a flight
// of its own.
TEST(Transaction, LongRecipientListGoesInFlightsOfAHundredCommands) {
  std::vector<std::string> to;
  for (int i = 0; i < 150; ++i) to.push_back(std::to_string(i) + "@y");
  // MAIL and 99 RCPTs, answered together; then 51 RCPTs and DATA.
  std::vector<Step> script = {{"EHLO", kOffersPipelining}, {"MAIL FROM:<a@x>", ""}};
  std::string first = "MAIL FROM:<a@x>\r\n", second;
  for (int i = 0; i < 150; ++i) {
    const std::string line = "RCPT TO:<" + to[i] + ">";
    (i < 99 ? first : second) += line + "\r\n";
    std::string replies;
    // The server stays silent except at the end of a flight: after recipient 98 it sends 100
    // replies, for MAIL and 99 RCPTs. The 51 replies set for recipient 149 are taken back below.
    const int answered = i == 98 ? 100 : i == 149 ? 51 : 0;
    for (int k = 0; k < answered; ++k) replies += R("250 ok");
    script.push_back({line, replies});
  }
  second += "DATA\r\n";
  // DATA belongs to the same flight as the last recipients, so the replies to those 51 are moved
  // onto the DATA step, followed by the 354. Left here, they would go out before DATA was read and
  // split the flight in the record.
  script.back().reply.clear();
  script.push_back({"DATA", [] {
                      std::string r;
                      for (int k = 0; k < 51; ++k) r += R("250 ok");
                      return r + R("354 go");
                    }()});
  script.push_back({kMessage, R("250 queued")});
  ScriptedServer server(R("220 mx"), script);
  ClientOptions options;
  options.pipelining = true;
  Transaction t = SendOnce(server, options, to, "m");
  EXPECT_TRUE(t.ok()) << t.error.text();
  EXPECT_THAT(Flights(server), ElementsAreArray({first, second, std::string("m\r\n.\r\n")}));
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(Transaction, LargeChunkGoesInTheFirstFlightWhole) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\n";
  // The size in the BDAT line is that of the encoded chunk. Here that is 211,748 bytes and one CR
  // for each of the 20,000 lines, so 231,748; dots are not doubled in this framing.
  DataEncoder enc(DataEncoder::Framing::kChunk);
  std::string chunk;
  enc.Encode(body, chunk);
  enc.Finish(chunk);
  const std::string bdat = "BDAT " + std::to_string(chunk.size()) + " LAST";
  ScriptedServer server(R("220 mx"), {{"EHLO", kOffersBoth},
                                      {"MAIL", ""},
                                      {"RCPT", ""},
                                      {bdat, ""},
                                      {kChunk, R("250 ok") + R("250 ok") + R("250 queued")}});
  ClientOptions options;
  options.pipelining = options.chunking = true;
  Transaction t = SendOnce(server, options, {"b@y"}, body);
  EXPECT_TRUE(t.ok()) << t.error.text();
  EXPECT_TRUE(t.end_sent);
  // A single entry that holds commands and chunk shows that the client sent the last byte without
  // having had any reply since EHLO.
  EXPECT_THAT(Flights(server),
              ElementsAreArray({"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n" + bdat + "\r\n" + chunk}));
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

TEST(Transaction, OneFlightUnderStartTls) {
  // What TLS itself sends after the handshake (session tickets) is no
  // sign of a closing session: the chunk still joins the first flight.
  ScriptedServer server(R("220 mx"), {{"EHLO", R("250-mx\r\n250 STARTTLS")},
                                      {"STARTTLS", R("220 go"), true},
                                      {"EHLO", kOffersBoth},
                                      {"MAIL", ""},
                                      {"RCPT", ""},
                                      {"BDAT 3 LAST", ""},
                                      {kChunk, R("250 ok") + R("250 ok") + R("250 queued")}},
                        WithCert("named"));
  Transaction t = RunTask([&]() -> asio::awaitable<Transaction> {
    ClientOptions options;
    options.pipelining = options.chunking = true;
    Result<Client> client = co_await OpenPlain(server, "mail.test", options);
    Transaction out;
    if (!client.ok()) {
      out.error = client.error();
      co_return out;
    }
    // The upgrade is a step of its own for a client opened this way; only the one-shot send does
    // it unasked.
    if (Error e = co_await client->StartTLS(); e.failed()) {
      out.error = e;
      co_return out;
    }
    const std::vector<std::string> to = {"b@y"};
    out = co_await client->Send("a@x", to, "m");
    co_return out;
  }());
  EXPECT_TRUE(t.ok()) << t.error.text();
  EXPECT_TRUE(t.end_sent);
  // EHLO appears twice because the list sent before TLS is not used any more. PIPELINING and
  // CHUNKING are in the second list only, so the single flight also shows that the new one counts.
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "STARTTLS", "EHLO localhost", "MAIL FROM:<a@x>",
                                                "RCPT TO:<b@y>", "BDAT 3 LAST"}));
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

// The 421 is written together with the reply to EHLO, so it is already on its way when the mail is
// sent. It is reported as the failure of MAIL, the first command of the transaction.
TEST(Transaction, SessionClosingUnaskedGetsNoChunkInTheFirstFlight) {
  // The server announces an idle close after EHLO and hangs up. The mail
  // must fail before anything of it left, so that it may go out on
  // another session; a chunk sent along would count as possibly
  // delivered (end_sent).
  ServerOptions options;
  options.hang_up = true;
  ScriptedServer server(R("220 mx"), {{"EHLO", kOffersBoth + R("421 4.4.2 idle too long, closing")}}, options);
  Transaction t = RunTask([&]() -> asio::awaitable<Transaction> {
    ClientOptions client_options;
    client_options.pipelining = client_options.chunking = true;
    Result<Client> client = co_await OpenPlain(server, "127.0.0.1", client_options);
    Transaction out;
    if (!client.ok()) {
      out.error = client.error();
      co_return out;
    }
    // Makes the EHLO exchange happen now; otherwise it would be part of Send, and the server could
    // not have hung up before the mail.
    if (Error e = co_await client->Hello(); e.failed()) {
      out.error = e;
      co_return out;
    }
    // Blocks this thread, which does no harm, as the server runs on a thread and a context of its
    // own.
    server.lines();  // waits until the server has hung up
    const std::vector<std::string> to = {"b@y"};
    out = co_await client->Send("a@x", to, "m");
    co_return out;
  }());
  EXPECT_EQ(t.error.text(), "421 4.4.2 idle too long, closing");
  EXPECT_EQ(t.step, Phase::kMail);
  EXPECT_EQ(t.code(), 421);
  EXPECT_FALSE(t.end_sent);
  EXPECT_TRUE(t.session_lost);
}

// ---------------------------------------------------------------------------
// TLS: STARTTLS and connections that are TLS from the first byte

const std::string kEhloTls = R("250-mx.example\r\n250-STARTTLS\r\n250 8BITMIME");

// The second EHLO list has AUTH but neither STARTTLS nor 8BITMIME, so each later step shows which
// of the two lists the client uses.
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
    // A named host, which the client refuses on a plain connection; under TLS the login goes
    // ahead.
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
  // If the early line were kept, it would answer the EHLO after the handshake with an empty list,
  // and the send would end with "smtp: server doesn't support AUTH".
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

// When the server offers STARTTLS and then refuses it, the send stops. It does not go on in the
// clear, and the two received lines show that no MAIL and no QUIT follow.
TEST(StartTLS, RefusedUpgradeEndsTheSend) {
  ScriptedServer server(R("220 mx"), {{"EHLO", kEhloTls}, {"STARTTLS", R("454 4.7.0 TLS not available")}});
  Error e = RunTask(SendMail(server.addr(), nullptr, "a@x", {"b@y"}, "m", TestLimits()));
  EXPECT_EQ(e.text(), "454 4.7.0 TLS not available");
  EXPECT_THAT(server.lines(), ElementsAreArray({"EHLO localhost", "STARTTLS"}));
}

struct CertCase {
  const char* name;
  std::string cert;  // the server's certificate
  // Differs from the address that is dialled, which is the loopback address in each row.
  std::string host;  // the name the client checks
  std::string error; // empty: the handshake succeeds
  // Compared only in rows where the handshake succeeds, since the server reads the name after
  // that.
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
    // The server's side must fail as well: the client gives up during the handshake and not after
    // it.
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
    // The message is complete only after Close, which sends the end and reads the reply; QUIT may
    // not be sent before that.
    if (Error ce = co_await w->Close(); ce.failed()) co_return ce;
    co_return co_await c->Quit();
  }());
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(server.sni(), std::nullopt);
  EXPECT_THAT(server.problems(), ::testing::IsEmpty());
}

// The script would answer STARTTLS with 220, so the expected error is the client's own and not a
// refusal by the server.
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

// Dial includes the handshake, so a refused certificate ends the attempt before a Client exists.
// The server, whose handshake fails too, returns before it sends its greeting.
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
