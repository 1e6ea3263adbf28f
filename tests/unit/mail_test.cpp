// The mail channel's set-up from the configuration, and sendSMTPMail's checks,
// choice of account and port-25 exchange.
//
// The exchanges run against a scripted SMTP peer on 127.0.0.1:25. So that the
// fixed port is free and no real mail server is reached, the binary moves
// itself into a private network namespace before the first test (or runs in
// the one it was started in, MAILNOTIFY_NETNS=1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/observer.h"
#include "api/v1/mail/submission.h"
#include "models/config.h"
#include "platform/log/log.h"

namespace {

// --- private network namespace ---------------------------------------------

bool WriteFile(const char* path, const std::string& text) {
  // Opened without O_CREAT, so a missing file is an error and nothing is created; the callers pass
  // /proc entries that the kernel provides.
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  // The text goes out in one write call because the kernel accepts an id map as a single write. A
  // short count is reported as failure, not continued with a second call.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Must run while the process has a single thread, since unshare with CLONE_NEWUSER is refused to a
// multithreaded one; the peer threads start later, inside the tests. With MAILNOTIFY_NETNS=1 it
// returns at once and changes nothing, so loopback must already be up in that namespace.
bool EnterPrivateNetwork() {
  const char* inside = std::getenv("MAILNOTIFY_NETNS");
  if (inside != nullptr && std::string(inside) == "1") return true;
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) return false;
  } else {
    // Read before unshare: inside the new user namespace the ids show as the overflow id until a
    // map is written, and the maps need the outer ids.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // "deny" has to be written before gid_map, or the kernel refuses the group map to an
    // unprivileged process. For uid 1000 the user map reads "0 1000 1": id 0 inside stands for
    // 1000 outside, for a range of one id.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first so that setting IFF_UP keeps the others. The comma expression
  // yields true whatever the flags are, so the chain goes on to the second ioctl.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
            ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

// Stays false until the environment's SetUp has run. Tests that need port 25 or an unused network
// look at it through REQUIRE_PRIVATE_NETWORK.
bool privateNetwork = false;

// A failed entry is only recorded here, not reported as a test failure, so the tests that open no
// connection still run.
class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override { privateNetwork = EnterPrivateNetwork(); }
};

// Registered during static initialisation, hence before the tests run and before any test starts a
// thread. googletest takes ownership of the object, so nothing here deletes it.
const testing::Environment* const kPrivateNetwork =
    testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Has to be a macro used directly in the test body: GTEST_SKIP returns from the function it stands
// in, and from a helper function the test itself would carry on.
#define REQUIRE_PRIVATE_NETWORK() \
  if (!privateNetwork) GTEST_SKIP() << "cannot enter a private network namespace"

// --- a scripted SMTP peer --------------------------------------------------

constexpr const char* kData = "<data>";  // step that reads the data up to "."

// The first step of a script is the greeting: its reply is sent without reading anything, and its
// expect is ignored. Each later step reads first and then replies.
struct Step {
  std::string expect;  // prefix of the line the client must send; kData
  std::string reply;   // lines joined by "\r\n"; CR LF is appended
};

// Listens on 127.0.0.1:port, serves one connection by its steps, then
// records every further line until the client closes.
class ScriptedPeer {
 public:
  // Binding and listening happen in the caller's thread, so once the constructor returns a client
  // can connect, even if Serve has not reached accept yet. If listening fails, no thread is
  // started and the test is marked as failed.
  ScriptedPeer(std::vector<Step> steps, int port = 25) : steps_(std::move(steps)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the next test bind the same port while a connection of the previous one is still in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 1) != 0) {
      ADD_FAILURE() << "scripted peer cannot listen: " << std::strerror(errno);
      return;
    }
    // Started in the constructor body, not in the initialiser list: thread_ is declared before the
    // result members, which Serve writes and which must exist by then.
    thread_ = std::thread([this] { Serve(); });
  }
  // Covers a test that leaves early; destroying a std::thread that is still joinable would end the
  // program.
  ~ScriptedPeer() { Join(); }

  // Waits for the connection to end; then lines() and data() are complete.
  void Join() {
    // May be called twice, as by a test and then the destructor: the second time the thread is no
    // longer joinable and listener_ is -1. The thread is joined before its listener is closed.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  // The results are written by the peer thread without a lock, so read them only after Join.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& data() const { return data_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void Serve() {
    timeval limit{30, 0};  // a client that never closes fails the test, not hangs it
    // On Linux the receive timeout also limits accept, so a client that never connects ends in "no
    // connection" after 30 seconds.
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) {
      errors_.push_back("no connection");
      return;
    }
    // The limit applies to each recv, not to the exchange as a whole.
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    conn_ = conn;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      if (i > 0 && step.expect == kData) {
        // The lines are kept as they came over the wire, with CR LF put back and the doubled
        // leading dot not undone: content ".one" shows up as "..one". The closing "." is not
        // stored.
        std::string line;
        while (ReadLine(line) && line != ".") data_ += line + "\r\n";
      } else if (i > 0) {
        std::string line;
        if (!ReadLine(line)) {
          // Ends the script, but the reading loop and the close below still run.
          errors_.push_back("closed before " + step.expect);
          break;
        }
        lines_.push_back(line);
        // rfind at position 0 is a prefix test. A line that does not match is noted and still
        // answered, so the client gets its reply and the test can compare the complete exchange.
        if (line.rfind(step.expect, 0) != 0) errors_.push_back("unexpected " + line);
      }
      std::string reply = step.reply + "\r\n";
      // MSG_NOSIGNAL turns a client that has already closed into an error return; otherwise
      // SIGPIPE could kill the whole test binary.
      if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Picks up what the client sends beyond the script, so that an unexpected extra command
    // appears in lines().
    std::string line;
    while (ReadLine(line)) lines_.push_back(line);
    close(conn);
  }

  // One line without its CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    for (;;) {
      // One recv may bring several lines or part of one, so the buffer is searched before more is
      // read. With "a\r\nbc" buffered, end is 1: the call returns "a", erases three bytes and
      // leaves "bc" for the next call.
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      // Zero is the end of the stream, a negative value an error or the timeout. Bytes left
      // without a CR LF are not returned as a line.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int conn_ = -1;
  std::string buffer_;
  std::thread thread_;
  std::vector<std::string> lines_;
  std::string data_;
  std::vector<std::string> errors_;
};

// --- the mail channel and the log ------------------------------------------

struct Channel {
  // The initial values form an enabled channel with a complete default account; the helpers below
  // take away or change one aspect each.
  bool enable = true;
  std::string name = "Ops";
  std::optional<platform::smtp::PlainAuth> auth =
      platform::smtp::PlainAuth{"tok", "ops@example.org", "default-secret", "127.0.0.1"};
  std::string server = "127.0.0.1";
  std::string user = "ops@example.org";
};

// The channel lives in variables of namespace mail that outlast a test, so each test sets all five
// before it sends and does not depend on the order of tests.
void SetChannel(const Channel& c) {
  mail::mailEnable = c.enable;
  mail::defaultSenderName = c.name;
  mail::defaultAuth = c.auth;
  mail::defaultServer = c.server;
  mail::defaultUser = c.user;
}

// Collects the messages of the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps a pointer to this object, so it must stay where it was created. The
    // destructor passes nullptr, so captures should follow one another, not overlap.
    platform::log::SetSinkForTesting([this](std::string_view line) {
      // The stamp takes 10 characters of date, 8 of time and 2 blanks, 20 in all. The min guards
      // shorter lines, as removing more than the view holds is undefined.
      line.remove_prefix(std::min<size_t>(line.size(), 20));  // "YYYY/MM/DD HH:MM:SS "
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Copies the text, because the view is only handed in for the duration of the call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// As it stands this mail passes the checks, so a case changes just the fields it is about. The
// empty sender fields select the channel's default account.
struct Mail {
  std::string displayName;
  std::vector<std::string> to{"ann@example.org"};
  std::string subject = "Hi";
  std::string content = "Line 1";
  bool useTLS = false;
  std::string senderMail;
  std::string senderPassword;
  std::string senderServer;
};

// The ports of the SMTP deliveries it is told of.
class DeliveryRecorder : public mail::Observer {
 public:
  // sendSMTPMail may report only the delivery to its observer; a reported outcome fails the test.
  void MailDone(mail::Outcome) override { ADD_FAILURE() << "the handler reports outcomes"; }
  void SmtpDelivery(int port, std::chrono::steady_clock::duration time) override {
    EXPECT_GE(time.count(), 0);
    ports.push_back(port);
  }
  std::vector<int> ports;
};

// Runs the coroutine to its end on an io_context of its own, so the call blocks and references to
// m and the observer stay valid throughout. The result starts out as "never completed", which is
// what remains if the completion handler is not reached.
platform::Error Send(const Mail& m, mail::Observer* observer = nullptr) {
  boost::asio::io_context ioc;
  platform::Error result(std::string("never completed"));
  boost::asio::co_spawn(
      ioc,
      mail::sendSMTPMail(m.displayName, m.to, m.subject, m.content, m.useTLS, m.senderMail,
                         m.senderPassword, m.senderServer, observer),
      [&](std::exception_ptr e, platform::Error err) {
        // Carries an exception out through ioc.run() to the test, where googletest reports it.
        if (e) std::rethrow_exception(e);
        result = std::move(err);
      });
  ioc.run();
  return result;
}

// --- checks -----------------------------------------------------------------

struct CheckCase {
  const char* name;
  Channel channel;
  Mail mail;
  std::string error;
};
// googletest finds this by argument lookup and prints the case name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public testing::TestWithParam<CheckCase> {};

// Every refused mail fails before anything is logged or dialled, so no
// delivery time is reported, and it counts as failed, not refused.
TEST_P(CheckTest, RefusesWithTheFirstFailingCheck) {
  const CheckCase& c = GetParam();
  SetChannel(c.channel);
  LogCapture log;
  DeliveryRecorder deliveries;
  platform::Error err = Send(c.mail, &deliveries);
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(err.text(), c.error);
  EXPECT_EQ(mail::DeliveryOutcome(err), mail::Outcome::kFailed);
  // The streamed part is evaluated only if the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_TRUE(deliveries.ports.empty());
}

// The account stays complete, so the switch alone is the reason for a refusal.
Channel Off() {
  Channel c;
  c.enable = false;
  return c;
}
// Leaves the channel enabled and the name "Ops" in place, which is why a mail with its own account
// but no display name is still sent from "Ops".
Channel NoDefault() {
  Channel c;
  c.auth.reset();
  c.server.clear();
  c.user.clear();
  return c;
}
Channel Named(std::string name) {
  Channel c;
  c.name = std::move(name);
  return c;
}
// Keeps server and auth: the expected error shows that a default server without a user does not
// count as an account.
Channel ServerWithoutUser() {
  Channel c;
  c.user.clear();
  return c;
}
// Takes a plain function pointer, so the lambdas passed in must not capture.
Mail With(void (*change)(Mail&)) {
  Mail m;
  change(m);
  return m;
}

const char kNoServer[] =
    "param sender server is empty and default config server is empty,no specify server";
const char kLineEnd[] = "smtp: A line must not contain CR or LF";

// These cases run even without the private network, so each one must be refused before a
// connection is tried. Several carry two faults at once, and the expected text then fixes the
// order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Submission, CheckTest,
    testing::Values(
        CheckCase{"ChannelOff", Off(), Mail{}, "mail channel is disable"},
        CheckCase{"ChannelOffBeforeEverything", Off(), With([](Mail& m) {
                    // Recipients and subject are missing too, yet the switched-off channel must be
                    // the error returned.
                    m.to.clear();
                    m.subject.clear();
                  }),
                  "mail channel is disable"},
        CheckCase{"NoRecipients", Channel{}, With([](Mail& m) {
                    m.to.clear();
                    m.subject.clear();
                  }),
                  "param to is null"},
        CheckCase{"EmptySubject", Channel{}, With([](Mail& m) {
                    // With both empty, the subject's error has to win over the content's.
                    m.subject.clear();
                    m.content.clear();
                  }),
                  "subject is empty"},
        CheckCase{"EmptyContent", Channel{}, With([](Mail& m) { m.content.clear(); }),
                  "content is empty"},
        CheckCase{"CarriageReturnInSubject", Channel{},
                  With([](Mail& m) { m.subject = "Hi\rBcc:x"; }), kLineEnd},
        CheckCase{"LineFeedInDisplayName", Channel{},
                  With([](Mail& m) { m.displayName = "Ops\n"; }), kLineEnd},
        CheckCase{"LineFeedInDefaultName", Named("Ops\nX"), Mail{}, kLineEnd},
        CheckCase{"OwnNameReplacesBadDefault", Named("Ops\nX"),
                  With([](Mail& m) {
                    // The mail's own name takes the place of the default with the line feed. The
                    // content is emptied so that the case still ends in a refusal.
                    m.displayName = "Me";
                    m.content.clear();
                  }),
                  "content is empty"},
        CheckCase{"LineEndBeforeAccount", NoDefault(),
                  With([](Mail& m) { m.subject = "a\r\nb"; }), kLineEnd},
        CheckCase{"NoAccountAtAll", NoDefault(), Mail{}, kNoServer},
        CheckCase{"IncompleteOwnAccountNoDefault", NoDefault(), With([](Mail& m) {
                    // The password is missing, so this account is passed over. With no default to
                    // fall back on, the error is about the server although one was given.
                    m.senderMail = "me@example.org";
                    m.senderServer = "127.0.0.1";
                  }),
                  kNoServer},
        CheckCase{"DefaultServerWithoutUser", ServerWithoutUser(), Mail{}, kNoServer}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// --- choice of account and the port-25 exchange ------------------------------

// "AUTH PLAIN" with Base64 of identity NUL user NUL password.
const std::string kDefaultAuth = "AUTH PLAIN dG9rAG9wc0BleGFtcGxlLm9yZwBkZWZhdWx0LXNlY3JldA==";
// Both texts are fixed, so changing the account in Channel or OwnAccount means encoding them anew.
const std::string kOwnAuth = "AUTH PLAIN AG1lQGV4YW1wbGUub3JnAG93bi1zZWNyZXQ=";  // no identity

struct ExchangeCase {
  const char* name;
  Channel channel;
  Mail mail;
  std::string log;  // the account line
  std::string authLine;
  std::string mailFrom;
  std::string from;  // display name and address of the From line
};
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeTest, SendsWithTheChosenAccount) {
  REQUIRE_PRIVATE_NETWORK();
  const ExchangeCase& c = GetParam();
  SetChannel(c.channel);
  // Must exist before Send, which dials at once. The EHLO reply offers 8BITMIME, hence the BODY
  // parameter expected on the MAIL line, and the second recipient's 251 has to count as accepted
  // just like 250.
  ScriptedPeer peer({{"", "220 mail.test ready"},
                     {"EHLO", "250-mail.test\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN"},
                     {"AUTH", "235 ok"},
                     {"MAIL", "250 ok"},
                     {"RCPT", "250 ok"},
                     {"RCPT", "251 forwarded"},
                     {"DATA", "354 go on"},
                     {kData, "250 queued"},
                     {"QUIT", "221 bye"}});
  LogCapture log;
  platform::Error err = Send(c.mail);
  peer.Join();

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
  // Compared as a whole, so a missing, additional or reordered command fails the test. The message
  // text is not among these lines; the peer keeps it in data().
  std::vector<std::string> want = {"EHLO localhost",
                                   c.authLine,
                                   c.mailFrom + " BODY=8BITMIME",
                                   "RCPT TO:<ann@example.org>",
                                   "RCPT TO:< bob@example.org>",
                                   "DATA",
                                   "QUIT"};
  EXPECT_EQ(peer.lines(), want);
  EXPECT_EQ(peer.data(), "To:ann@example.org, bob@example.org\r\nFrom:" + c.from +
                             "\r\nSubject:Hi\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n"
                             "..one\r\ntwo\r\n");
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
}

Mail TwoRecipients() {
  Mail m;
  // The blank before the second address is deliberate: it is expected unchanged inside the RCPT
  // brackets, and it is the blank after the comma in the To line.
  m.to = {"ann@example.org", " bob@example.org"};
  // The leading dot must be doubled on the wire and the bare line feed sent as CR LF, giving
  // "..one\r\ntwo\r\n".
  m.content = ".one\ntwo";
  return m;
}
// An empty password makes the account incomplete, so the default one is used; an empty display
// name leaves the channel's name in the From line.
Mail OwnAccount(std::string password, std::string displayName = "") {
  Mail m = TwoRecipients();
  m.displayName = std::move(displayName);
  m.senderMail = "me@example.org";
  m.senderPassword = std::move(password);
  m.senderServer = "127.0.0.1";
  return m;
}
Channel NoNameDefault() {
  Channel c;
  c.name.clear();
  return c;
}

// Both accounts use the same server address, so the AUTH, MAIL and From lines are what tells them
// apart. The log text is compared exactly, including the blank at the end of the "use param" line.
INSTANTIATE_TEST_SUITE_P(
    Submission, ExchangeTest,
    testing::Values(
        ExchangeCase{"DefaultSender", Channel{}, TwoRecipients(), "use default config mail",
                     kDefaultAuth,
                     "MAIL FROM:<ops@example.org>", "Ops<ops@example.org>"},
        ExchangeCase{"DefaultSenderWithoutName", NoNameDefault(), TwoRecipients(),
                     "use default config mail",
                     kDefaultAuth,
                     "MAIL FROM:<ops@example.org>", "<ops@example.org>"},
        ExchangeCase{"OwnAccount", Channel{}, OwnAccount("own-secret", "Me"),
                     "use param server:127.0.0.1 user:me@example.org ",
                     kOwnAuth,
                     "MAIL FROM:<me@example.org>", "Me<me@example.org>"},
        ExchangeCase{"OwnAccountWithoutDefault", NoDefault(), OwnAccount("own-secret"),
                     "use param server:127.0.0.1 user:me@example.org ",
                     kOwnAuth,
                     "MAIL FROM:<me@example.org>", "Ops<me@example.org>"},
        ExchangeCase{"IncompleteOwnAccountIgnored", Channel{}, OwnAccount(""),
                     "use default config mail",
                     kDefaultAuth,
                     "MAIL FROM:<ops@example.org>", "Ops<ops@example.org>"}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// The port-25 path returns the client's failure unchanged, without a prefix,
// and never puts a password in the log or the error.
struct FailureCase {
  const char* name;
  std::vector<Step> steps;
  std::string error;
  mail::Outcome outcome;  // refused: the server's reply to a step said no
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ReturnsTheExchangeFailureUnchanged) {
  REQUIRE_PRIVATE_NETWORK();
  SetChannel(Channel{});
  ScriptedPeer peer(GetParam().steps);
  LogCapture log;
  DeliveryRecorder deliveries;
  // OwnAccount has two recipients, which is why the scripts that get past MAIL have two RCPT
  // steps.
  platform::Error err = Send(OwnAccount("own-secret"), &deliveries);
  peer.Join();
  EXPECT_EQ(err.text(), GetParam().error);
  EXPECT_EQ(mail::DeliveryOutcome(err), GetParam().outcome);
  // The delivery is reported exactly once even though the exchange failed.
  EXPECT_EQ(deliveries.ports, std::vector<int>{25});
  for (const std::string& line : log.lines()) {
    // The default and the own password both contain "secret", so one search covers the two.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_EQ(err.text().find("secret"), std::string::npos);
}

const Step kGreeting{"", "220 mail.test"};
const Step kEhlo{"EHLO", "250-mail.test\r\n250 AUTH PLAIN"};

// In AuthRefused the client still sends "*" and QUIT, and their replies must not replace the 535.
// The lower-case "auth" in NoAuthOffered must not be taken as the extension; no command was
// refused there, so the outcome is kFailed. One refused recipient fails the whole mail even after
// the first was accepted.
INSTANTIATE_TEST_SUITE_P(
    Submission, FailureTest,
    testing::Values(
        FailureCase{"AuthRefused",
                    {kGreeting, kEhlo, {"AUTH", "535 5.7.8 bad credentials"}, {"*", "501 ok"},
                     {"QUIT", "221 bye"}},
                    "535 5.7.8 bad credentials", mail::Outcome::kRefused},
        FailureCase{"NoAuthOffered",
                    {kGreeting, {"EHLO", "250-mail.test\r\n250 auth PLAIN"}, {"QUIT", "221 bye"}},
                    "smtp: server doesn't support AUTH", mail::Outcome::kFailed},
        FailureCase{"SecondRecipientRefused",
                    {kGreeting, kEhlo, {"AUTH", "235 ok"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"},
                     {"RCPT", "550 5.1.1 no such user"}},
                    "550 5.1.1 no such user", mail::Outcome::kRefused},
        FailureCase{"EndOfDataRefused",
                    {kGreeting, kEhlo, {"AUTH", "235 ok"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"},
                     {"RCPT", "250 ok"}, {"DATA", "354 go"}, {kData, "554 rejected"}},
                    "554 rejected", mail::Outcome::kRefused}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The chosen server is the one dialled: nothing listens in the private
// network, so the connection error names the address.
TEST(SubmissionTest, DialsTheChosenServerOnItsPort) {
  REQUIRE_PRIVATE_NETWORK();
  struct {
    Channel channel;
    Mail mail;
    std::string address;
    std::string prefix;
    int port;
  } cases[] = {
      {Channel{}, TwoRecipients(), "127.0.0.1:25", "", 25},
      {Channel{}, OwnAccount("own-secret"), "127.0.0.1:25", "", 25},
      {Channel{}, [] { Mail m; m.useTLS = true; return m; }(), "127.0.0.1:465", "tls dial error: ",
       465},
      {Channel{}, [] { Mail m = OwnAccount("own-secret"); m.senderServer = "127.0.0.2";
                       m.useTLS = true; return m; }(),
       "127.0.0.2:465", "tls dial error: ", 465},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    SetChannel(c.channel);
    DeliveryRecorder deliveries;
    platform::Error err = Send(c.mail, &deliveries);
    ASSERT_TRUE(err.failed()) << c.address;
    // On port 25 the prefix is empty and matches at 0 whatever the text; the check has effect for
    // the TLS cases.
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
    EXPECT_NE(err.text().find(c.address), std::string::npos) << err.text();
    // A connection that fails is no refusal, but it was a delivery.
    EXPECT_EQ(mail::DeliveryOutcome(err), mail::Outcome::kFailed);
    EXPECT_EQ(deliveries.ports, std::vector<int>{c.port});
  }
}

// --- InitSmtpMail -------------------------------------------------------------

struct InitCase {
  const char* name;
  std::string config;
  std::string line;
  bool enable;
  std::string senderName;
  // Empty together with enable set means that the channel is on but has no default account, so a
  // mail must bring its own.
  std::optional<platform::smtp::PlainAuth> auth;
  std::string server;
  std::string user;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitTest, SetsTheChannelFromTheConfiguration) {
  const InitCase& c = GetParam();
  // ctest runs the cases as parallel processes: one file each.
  std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                               ("mail_test_config_" + std::to_string(getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before InitConfig reads it.
  std::ofstream(path) << c.config;
  {
    // Swallows what loading the configuration logs. The block ends this capture before the next
    // one starts, so only InitSmtpMail's line is compared.
    LogCapture quiet;
    ASSERT_TRUE(models::InitConfig(path.string()).ok());
  }
  SetChannel(Off());  // leftovers of another test must not show through
  // Off() only clears the switch and still fills in name and account, so these are emptied one by
  // one.
  mail::defaultSenderName.clear();
  mail::defaultAuth.reset();
  mail::defaultServer.clear();
  mail::defaultUser.clear();

  LogCapture log;
  mail::InitSmtpMail();
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  EXPECT_EQ(mail::mailEnable, c.enable);
  EXPECT_EQ(mail::defaultSenderName, c.senderName);
  // An ASSERT, because the lines below dereference mail::defaultAuth; once both sides agree,
  // checking c.auth is enough.
  ASSERT_EQ(mail::defaultAuth.has_value(), c.auth.has_value());
  if (c.auth) {
    EXPECT_EQ(mail::defaultAuth->identity, c.auth->identity);
    EXPECT_EQ(mail::defaultAuth->username, c.auth->username);
    EXPECT_EQ(mail::defaultAuth->password, c.auth->password);
    EXPECT_EQ(mail::defaultAuth->host, c.auth->host);
  }
  EXPECT_EQ(mail::defaultServer, c.server);
  EXPECT_EQ(mail::defaultUser, c.user);
  std::filesystem::remove(path);
}

const char kFail[] = "init smtp mail fail,please check config file!";
const char kDone[] = "init smtp mail done";

std::string Sender(const std::string& server, const std::string& user = "ops@example.org",
                   const std::string& name = "Ops") {
  // The arguments are pasted in without escaping, so they must not contain quotes or backslashes.
  // Password and token are fixed, and Auth() repeats them for the expected side.
  return R"({"protocol":"smtp","name":")" + name + R"(","user":")" + user +
         R"(","password":"pw","server":")" + server + R"(","token":"tok"})";
}
// senders is raw JSON placed inside the array: an empty string gives an empty list, and a leading
// "null," makes the first element null.
std::string MailSection(bool enable, const std::string& senders) {
  return R"({"http":{"port":"8080"},"mail":{"enable":)" + std::string(enable ? "true" : "false") +
         R"(,"sender":[)" + senders + "]}}";
}
platform::smtp::PlainAuth Auth(const std::string& server, const std::string& user = "ops@example.org") {
  // The configuration's token is expected as the identity and its server as the host.
  return {"tok", user, "pw", server};
}

// Only the first sender counts: a null or placeholder there is not made up for by the good one
// after it. "default_server" is matched exactly, so "Default_server" and "default_server " are
// taken as real servers. A placeholder or empty server still enables the channel and sets the
// name, whereas a missing or null section, an empty list or a null first sender leaves it off.
INSTANTIATE_TEST_SUITE_P(
    Channel, InitTest,
    testing::Values(
        InitCase{"Complete", MailSection(true, Sender("smtp.example.org")), kDone, true, "Ops",
                 Auth("smtp.example.org"), "smtp.example.org", "ops@example.org"},
        InitCase{"Disabled", MailSection(false, Sender("smtp.example.org")), kFail, false, "",
                 std::nullopt, "", ""},
        InitCase{"NoSenders", MailSection(true, ""), kFail, false, "", std::nullopt, "", ""},
        InitCase{"SenderListAbsent", R"({"mail":{"enable":true}})", kFail, false, "",
                 std::nullopt, "", ""},
        InitCase{"NoMailSection", R"({"http":{"port":"8080"}})", kFail, false, "", std::nullopt,
                 "", ""},
        InitCase{"NullMailSection", R"({"mail":null})", kFail, false, "", std::nullopt, "", ""},
        InitCase{"NullFirstSender", MailSection(true, "null," + Sender("smtp.example.org")), kFail,
                 false, "", std::nullopt, "", ""},
        InitCase{"PlaceholderServer",
                 MailSection(true, Sender("default_server") + "," + Sender("smtp.example.org")),
                 kDone, true, "Ops", std::nullopt, "", ""},
        InitCase{"EmptyServer", MailSection(true, Sender("")), kDone, true, "Ops", std::nullopt,
                 "", ""},
        InitCase{"PlaceholderInOtherCase", MailSection(true, Sender("Default_server")), kDone, true,
                 "Ops", Auth("Default_server"), "Default_server", "ops@example.org"},
        InitCase{"PlaceholderWithBlank", MailSection(true, Sender("default_server ")), kDone, true,
                 "Ops", Auth("default_server "), "default_server ", "ops@example.org"},
        InitCase{"EmptyUserKept", MailSection(true, Sender("smtp.example.org", "")), kDone, true,
                 "Ops", Auth("smtp.example.org", ""), "smtp.example.org", ""},
        InitCase{"EmptyName", MailSection(true, Sender("smtp.example.org", "ops@example.org", "")),
                 kDone, true, "", Auth("smtp.example.org"), "smtp.example.org",
                 "ops@example.org"}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

}  // namespace
