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
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/v1/mail/channel.h"
#include "api/v1/mail/delivery/session_pool.h"
#include "api/v1/mail/submission.h"
#include "models/config.h"
#include "platform/log/log.h"

namespace {

// --- private network namespace ---------------------------------------------

bool WriteFile(const char* path, const std::string& text) {
  // Opens without O_CREAT, so the path must exist already, as the /proc files written here do. The
  // text goes out in a single write because the kernel takes an id map in one piece only; a short
  // write counts as failure.
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Moves the calling thread into a network namespace that has only a loopback interface, and brings
// that interface up. unshare changes just the calling thread, and CLONE_NEWUSER is refused in a
// process with several threads, so this has to run before a test starts one. Threads started
// afterwards inherit the namespace. False means that some step failed, and the tests that need
// port 25 are then skipped.
bool EnterPrivateNetwork() {
  const char* inside = std::getenv("MAILNOTIFY_NETNS");
  // With the variable set to 1 nothing is changed: whoever started the binary must have provided
  // the namespace and brought its loopback up.
  if (inside != nullptr && std::string(inside) == "1") return true;
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) return false;
  } else {
    // Both ids are read before unshare, since inside a new user namespace they show as the
    // overflow id until a map is written. For uid 1000 the map below becomes "0 1000 1": id 0
    // inside stands for 1000 outside, for a range of one id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The order matters: the kernel refuses an unprivileged write to gid_map until setgroups has
    // been denied. The uid map makes the process root inside the namespace only.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags, adds IFF_UP and writes them back, so the other flags stay as they were. The
  // comma expression yields true whatever the flags are, which keeps the chain going to the second
  // ioctl; a failed read stops it before anything is written.
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
            ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

// Written once by the environment's SetUp, before the first test and its threads, and only read
// after that, so it needs no lock.
bool privateNetwork = false;

class PrivateNetwork : public testing::Environment {
 public:
  void SetUp() override { privateNetwork = EnterPrivateNetwork(); }
};

// The variable exists for its initialiser: it registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const testing::Environment* const kPrivateNetwork =
    testing::AddGlobalTestEnvironment(new PrivateNetwork);

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body. In a
// helper it would leave just the helper, and the test would go on to dial port 25 of the real
// network.
#define REQUIRE_PRIVATE_NETWORK() \
  if (!privateNetwork) GTEST_SKIP() << "cannot enter a private network namespace"

// --- a scripted SMTP peer --------------------------------------------------

constexpr const char* kData = "<data>";  // step that reads the data up to "."

// One turn of the script: what the client must send, then the answer to it. The first step is the
// greeting; its `expect` is not looked at, because the server speaks first in SMTP.
struct Step {
  std::string expect;  // prefix of the line the client must send; kData
  std::string reply;   // lines joined by "\r\n"; CR LF is appended
};

// Listens on 127.0.0.1:port, serves one connection by its steps, then
// records every further line until the client closes.
class ScriptedPeer {
 public:
  // The socket listens before the constructor returns, so a client may connect at once: the kernel
  // queues it until Serve accepts. When listening fails the test is marked failed and no thread
  // starts, which Join and the destructor allow for.
  ScriptedPeer(std::vector<Step> steps, int port = 25) : steps_(std::move(steps)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the next test bind the port while connections of the previous one are still in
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
    // Started in the body, when every member is initialised: Serve fills lines_, data_ and
    // errors_, which are declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() { Join(); }

  // Waits for the connection to end; then lines() and data() are complete.
  void Join() {
    // The thread is joined before the listener is closed, as Serve may still be waiting in accept
    // on it. Calling it again does nothing, so a test may join explicitly and leave the destructor
    // to do so once more.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  // The accessors take no lock. They may be read only after Join, which also makes the thread's
  // writes visible to the caller.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& data() const { return data_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  // Runs on thread_. Departures from the script go into errors_ for the test to check after Join,
  // and do not stop the exchange unless the stream itself ends.
  void Serve() {
    timeval limit{30, 0};  // a client that never closes fails the test, not hangs it
    // On Linux the receive timeout bounds accept as well, so with no client for 30 s accept fails
    // and "no connection" is recorded.
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) {
      errors_.push_back("no connection");
      return;
    }
    // Here the limit applies to recv in ReadLine, which treats a timeout like the end of the
    // stream.
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    conn_ = conn;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Step& step = steps_[i];
      if (i > 0 && step.expect == kData) {
        // The message is kept as it came over the wire: each line gets its CR LF back, doubled
        // leading dots stay doubled, and the closing "." is left out. It goes to data_ and not to
        // lines_, so a list of expected commands has no entry for this step.
        std::string line;
        while (ReadLine(line) && line != ".") data_ += line + "\r\n";
      } else if (i > 0) {
        std::string line;
        if (!ReadLine(line)) {
          errors_.push_back("closed before " + step.expect);
          break;
        }
        lines_.push_back(line);
        // A line that does not match is noted, yet the step's reply is still sent. The client can
        // then finish, and the test sees its whole conversation instead of a hang.
        if (line.rfind(step.expect, 0) != 0) errors_.push_back("unexpected " + line);
      }
      std::string reply = step.reply + "\r\n";
      // Without MSG_NOSIGNAL, writing to a client that has already gone would raise SIGPIPE and
      // end the whole test process.
      if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Commands beyond the script get no reply but still land in lines_, so comparing lines() with
    // the expected list also catches a client that sends too much.
    std::string line;
    while (ReadLine(line)) lines_.push_back(line);
    close(conn);
  }

  // One line without its CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    // One recv may bring several lines or part of one, so the rest stays in buffer_ for the next
    // call. After "DATA\r\nQU" the call returns "DATA" and keeps "QU" until its end arrives. Text
    // left without a CR LF when the stream ends is dropped.
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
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
  // The defaults describe an enabled channel with a complete default account on the loopback; a
  // test changes just the fields its case is about.
  bool enable = true;
  std::string name = "Ops";
  std::optional<platform::smtp::PlainAuth> auth =
      platform::smtp::PlainAuth{"tok", "ops@example.org", "default-secret", "127.0.0.1"};
  std::string server = "127.0.0.1";
  std::string user = "ops@example.org";
  int port = 25;
};

// Fills only the fields held by Channel. The client, message and token settings keep their own
// defaults, and a test that needs others sets them on the result.
mail::ChannelSettings Settings(const Channel& c) {
  mail::ChannelSettings s;
  s.enable = c.enable;
  s.defaultSenderName = c.name;
  s.defaultAuth = c.auth;
  s.defaultServer = c.server;
  s.defaultUser = c.user;
  s.defaultPort = c.port;
  return s;
}

// What the channel of the next Send reports of its deliveries.
struct Recorder : mail::Observer {
  void MailDone(mail::Outcome) override {}
  // Keeps the port and drops the duration, which varies from run to run. An empty list afterwards
  // means that no delivery was reported.
  void SmtpDelivery(int port, std::chrono::steady_clock::duration) override {
    ports.push_back(port);
  }
  std::vector<int> ports;
};
// The channels are given its address, so it lives for the whole process rather than inside one
// test.
Recorder recorder;

// The channel the next Send uses, and whether its last failure was a refusal.
std::shared_ptr<mail::Channel> channel;
bool lastRefused = false;

// Clearing the ports here ties them to the new channel: whatever they hold later comes from sends
// made after this call.
void SetChannel(const Channel& c) {
  recorder.ports.clear();
  channel = std::make_shared<mail::Channel>(Settings(c), &recorder);
}

// Collects the messages of the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide and captures `this`, so the destructor must take it away before
    // lines_ is gone. Two captures must not overlap, since the end of either one resets the sink
    // for both.
    platform::log::SetSinkForTesting([this](std::string_view line) {
      // The stamp is 10 characters of date, a blank, 8 of time and a blank, 20 in all. The min
      // covers shorter lines, because removing more than a view holds is undefined.
      line.remove_prefix(std::min<size_t>(line.size(), 20));  // "YYYY/MM/DD HH:MM:SS "
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::SetSinkForTesting(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// With the sender fields empty, as by default, the mail goes out under the channel's default
// account. A sender of its own needs address, password and server together.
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

// Runs one mail to its end on an io_context of its own, so the caller can check the log and the
// peer right after it returns. The starting value of `result` is a failure: a coroutine that never
// finished shows up as "never completed" and not as success.
platform::Error Send(const Mail& m) {
  boost::asio::io_context ioc;
  platform::Error result(std::string("never completed"));
  boost::asio::co_spawn(
      ioc,
      mail::sendSMTPMail(*channel, m.displayName, m.to, m.subject, m.content, m.useTLS, m.senderMail,
                         m.senderPassword, m.senderServer, "c1"),
      [&](std::exception_ptr e, mail::Delivery d) {
        // Thrown from the handler, the exception leaves through ioc.run() into the test body,
        // where GoogleTest reports it as a failure.
        if (e) std::rethrow_exception(e);
        result = std::move(d.error);
        lastRefused = d.refused();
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
// GoogleTest prints a parameter when a case fails. Without this overload it would dump the raw
// bytes of the struct; PrintTo does the same for the other case types.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckTest : public testing::TestWithParam<CheckCase> {};

// Every refused mail fails before anything is logged or dialled.
TEST_P(CheckTest, RefusesWithTheFirstFailingCheck) {
  const CheckCase& c = GetParam();
  SetChannel(c.channel);
  // Starts after the channel is built, so only what Send logs counts.
  LogCapture log;
  platform::Error err = Send(c.mail);
  EXPECT_TRUE(err.failed());
  EXPECT_EQ(err.text(), c.error);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_TRUE(recorder.ports.empty()) << "no delivery was tried";
}

Channel Off() {
  Channel c;
  c.enable = false;
  return c;
}
// The display name stays, so a mail with its own account still gets "Ops" in its From line.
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
// The server and the login stay while the user is empty; the case expects the same error as with
// no account at all, so a server alone is not enough.
Channel ServerWithoutUser() {
  Channel c;
  c.user.clear();
  return c;
}
// Takes a plain function pointer, so a lambda passed here cannot capture anything.
Mail With(void (*change)(Mail&)) {
  Mail m;
  change(m);
  return m;
}

// Compared as a whole, so the missing blank after the comma is part of the expected text.
const char kNoServer[] =
    "param sender server is empty and default config server is empty,no specify server";
const char kLineEnd[] = "smtp: A line must not contain CR or LF";

INSTANTIATE_TEST_SUITE_P(
    Submission, CheckTest,
    testing::Values(
        CheckCase{"ChannelOff", Off(), Mail{}, "mail channel is disable"},
        CheckCase{"ChannelOffBeforeEverything", Off(), With([](Mail& m) {
                    // Recipients and subject are bad too, so the expected text shows that the
                    // channel switch is checked first.
                    m.to.clear();
                    m.subject.clear();
                  }),
                  "mail channel is disable"},
        CheckCase{"NoRecipients", Channel{}, With([](Mail& m) {
                    // Two faults again: the answer names the recipients, so they are checked
                    // before the subject.
                    m.to.clear();
                    m.subject.clear();
                  }),
                  "param to is null"},
        CheckCase{"EmptySubject", Channel{}, With([](Mail& m) {
                    // The subject is reported although the content is empty as well, which fixes
                    // the order of these two.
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
                    // The mail's own name takes the place of the default one with its line feed,
                    // so no line end error is expected. The empty content still fails the mail,
                    // which keeps this case from dialling.
                    m.displayName = "Me";
                    m.content.clear();
                  }),
                  "content is empty"},
        CheckCase{"LineEndBeforeAccount", NoDefault(),
                  With([](Mail& m) { m.subject = "a\r\nb"; }), kLineEnd},
        CheckCase{"NoAccountAtAll", NoDefault(), Mail{}, kNoServer},
        CheckCase{"IncompleteOwnAccountNoDefault", NoDefault(), With([](Mail& m) {
                    // The password is missing, so this account is not used, and with no default to
                    // fall back on the mail fails.
                    m.senderMail = "me@example.org";
                    m.senderServer = "127.0.0.1";
                  }),
                  kNoServer},
        CheckCase{"DefaultServerWithoutUser", ServerWithoutUser(), Mail{}, kNoServer}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// --- choice of account and the port-25 exchange ------------------------------

// "AUTH PLAIN" with Base64 of identity NUL user NUL password.
const std::string kDefaultAuth = "AUTH PLAIN dG9rAG9wc0BleGFtcGxlLm9yZwBkZWZhdWx0LXNlY3JldA==";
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
  // The peer offers 8BITMIME, hence the BODY parameter expected after MAIL FROM. The second
  // recipient is answered 251 instead of 250, which has to count as accepted.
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
  // Waits until the client has closed, so lines() also holds anything sent after QUIT.
  peer.Join();

  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
  // The blank before bob stands in the mail's recipient and is expected to go out unchanged inside
  // the angle brackets.
  std::vector<std::string> want = {"EHLO localhost",
                                   c.authLine,
                                   c.mailFrom + " BODY=8BITMIME",
                                   "RCPT TO:<ann@example.org>",
                                   "RCPT TO:< bob@example.org>",
                                   "DATA",
                                   "QUIT"};
  EXPECT_EQ(peer.lines(), want);
  // The content ".one\ntwo" must arrive as "..one\r\ntwo\r\n": the leading dot is doubled so that
  // it cannot be taken for the end of the data, the bare LF becomes CR LF, and the last line gets
  // an ending.
  EXPECT_EQ(peer.data(), "To:ann@example.org, bob@example.org\r\nFrom:" + c.from +
                             "\r\nSubject:Hi\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n"
                             "..one\r\ntwo\r\n");
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
}

Mail TwoRecipients() {
  Mail m;
  m.to = {"ann@example.org", " bob@example.org"};
  m.content = ".one\ntwo";
  return m;
}
// An empty password leaves the account incomplete, and the mail then goes out under the channel's
// default one. An empty display name falls back to the channel's name.
Mail OwnAccount(std::string password, std::string displayName = "") {
  Mail m = TwoRecipients();
  m.displayName = std::move(displayName);
  m.senderMail = "me@example.org";
  m.senderPassword = std::move(password);
  m.senderServer = "127.0.0.1";
  return m;
}
// With neither a mail name nor a default name, the From line holds just the address in angle
// brackets.
Channel NoNameDefault() {
  Channel c;
  c.name.clear();
  return c;
}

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
  bool refused;  // a reply refused a step
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, ReturnsTheExchangeFailureUnchanged) {
  REQUIRE_PRIVATE_NETWORK();
  SetChannel(Channel{});
  ScriptedPeer peer(GetParam().steps);
  LogCapture log;
  platform::Error err = Send(OwnAccount("own-secret"));
  peer.Join();
  EXPECT_EQ(err.text(), GetParam().error);
  EXPECT_EQ(lastRefused, GetParam().refused);
  // The observer hears of the delivery exactly once, although it failed.
  EXPECT_EQ(recorder.ports, std::vector<int>{25});
  for (const std::string& line : log.lines()) {
    // The part "secret" occurs in both the mail's own password and the default account's, so one
    // search covers a leak of either.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_EQ(err.text().find("secret"), std::string::npos);
}

const Step kGreeting{"", "220 mail.test"};
const Step kEhlo{"EHLO", "250-mail.test\r\n250 AUTH PLAIN"};

// `refused` is true when a reply turned a step down; a missing AUTH is the client's own finding,
// so there it is false. Keywords are matched in upper case: "auth PLAIN" counts as not offered.
// The scripts of the last two cases stop at the refusal, after which the peer merely records what
// comes until the client closes.
INSTANTIATE_TEST_SUITE_P(
    Submission, FailureTest,
    testing::Values(
        FailureCase{"AuthRefused",
                    {kGreeting, kEhlo, {"AUTH", "535 5.7.8 bad credentials"}, {"*", "501 ok"},
                     {"QUIT", "221 bye"}},
                    "535 5.7.8 bad credentials", true},
        FailureCase{"NoAuthOffered",
                    {kGreeting, {"EHLO", "250-mail.test\r\n250 auth PLAIN"}, {"QUIT", "221 bye"}},
                    "smtp: server doesn't support AUTH", false},
        FailureCase{"SecondRecipientRefused",
                    {kGreeting, kEhlo, {"AUTH", "235 ok"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"},
                     {"RCPT", "550 5.1.1 no such user"}},
                    "550 5.1.1 no such user", true},
        FailureCase{"EndOfDataRefused",
                    {kGreeting, kEhlo, {"AUTH", "235 ok"}, {"MAIL", "250 ok"}, {"RCPT", "250 ok"},
                     {"RCPT", "250 ok"}, {"DATA", "354 go"}, {kData, "554 rejected"}},
                    "554 rejected", true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The chosen server is the one dialled: nothing listens in the private
// network, so the connection error names the address.
TEST(SubmissionTest, DialsTheChosenServerOnItsPort) {
  REQUIRE_PRIVATE_NETWORK();
  // No peer is started here. Each row gives the address that the error must name and the text that
  // it must begin with.
  struct {
    Channel channel;
    Mail mail;
    std::string address;
    std::string prefix;
  } cases[] = {
      {Channel{}, TwoRecipients(), "127.0.0.1:25", ""},
      {Channel{}, OwnAccount("own-secret"), "127.0.0.1:25", ""},
      {Channel{}, [] { Mail m; m.useTLS = true; return m; }(), "127.0.0.1:465", "tls dial error: "},
      // The sender's port serves its own account's mails without ssl only.
      {[] { Channel c; c.port = 587; return c; }(), TwoRecipients(), "127.0.0.1:587", ""},
      {[] { Channel c; c.port = 587; return c; }(), OwnAccount("own-secret"), "127.0.0.1:25", ""},
      {[] { Channel c; c.port = 587; return c; }(), [] { Mail m; m.useTLS = true; return m; }(),
       "127.0.0.1:465", "tls dial error: "},
      {Channel{}, [] { Mail m = OwnAccount("own-secret"); m.senderServer = "127.0.0.2";
                       m.useTLS = true; return m; }(),
       "127.0.0.2:465", "tls dial error: "},
  };
  LogCapture quiet;
  for (const auto& c : cases) {
    SetChannel(c.channel);
    platform::Error err = Send(c.mail);
    ASSERT_TRUE(err.failed()) << c.address;
    // An empty prefix matches every text, so this check has force only in the ssl rows.
    EXPECT_EQ(err.text().rfind(c.prefix, 0), 0u) << err.text();
    EXPECT_NE(err.text().find(c.address), std::string::npos) << err.text();
  }
}

// --- XOAUTH2 with the default account's tokens ----------------------------------

// Hands out "t1", "t2", ... or, with `fail`, that failure; counts requests.
class CountingSource : public platform::oauth2::TokenSource {
 public:
  explicit CountingSource(std::string fail = "") : fail_(std::move(fail)) {}
  boost::asio::awaitable<platform::Result<platform::oauth2::Token>> Fetch() override {
    // Counts a request before deciding its outcome, so failed ones are included, and the first
    // token is "t1".
    const int n = ++requests;
    if (!fail_.empty()) co_return platform::Error(401, fail_);
    platform::oauth2::Token t;
    t.access_token = "t" + std::to_string(n);
    // An hour is far longer than a test, so a second request comes from a refusal and not from
    // expiry.
    t.expires_in = std::chrono::seconds(3600);
    co_return t;
  }
  std::atomic<int> requests{0};

 private:
  std::string fail_;
};

// "AUTH XOAUTH2 " and the initial response for the default sender and `token`.
std::string XOAuth2Line(const std::string& token) {
  // Encodes on its own instead of calling the product's Base64, so the expected line does not
  // depend on the code being tested.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // joined, the "a" of "auth" would become part of the escape.
  const std::string in = "user=ops@example.org\x01" "auth=Bearer " + token + "\x01\x01";
  std::string out;
  // Three bytes make 24 bits, written as four groups of six. With the token "t1" the input has 37
  // bytes: twelve full groups and one byte over, which makes 52 characters ending in "==".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // A missing second byte leaves nothing for the third character and a missing third byte
    // nothing for the fourth, so "=" stands there instead.
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "AUTH XOAUTH2 " + out;
}

TEST(XOAuth2Test, SignsInWithTheTokenAndReplacesARefusedOneOnce) {
  REQUIRE_PRIVATE_NETWORK();
  const Step kOffers{"EHLO", "250-mail.test\r\n250 AUTH PLAIN LOGIN XOAUTH2"};
  const std::vector<Step> kMail = {{"MAIL", "250 ok"}, {"RCPT", "250 ok"}, {"DATA", "354 go"},
                                   {kData, "250 queued"}, {"QUIT", "221 bye"}};
  // Takes the head by value and returns it with the tail appended, so kMail can end several
  // scripts and stays unchanged.
  auto with = [](std::vector<Step> head, const std::vector<Step>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    // Only "auto" changes the settings below; "" and "xoauth2" lead to the same ones.
    std::string mechanism;  // mail.authMechanism
    std::string fail;       // the token source's failure
    std::vector<Step> steps;
    std::string error;
    int requests;
  } cases[] = {
      {"accepted", "", "", with({kGreeting, kOffers, {XOAuth2Line("t1"), "235 ok"}}, kMail), "", 1},
      {"refused once: a new token, once", "xoauth2", "",
       with({kGreeting, kOffers, {XOAuth2Line("t1"), "535 5.7.3 Authentication unsuccessful"},
             {XOAuth2Line("t2"), "235 ok"}},
            kMail),
       "", 2},
      {"334 then 535 once", "", "",
       with({kGreeting, kOffers, {XOAuth2Line("t1"), "334 eyJzdGF0dXMiOiI0MDEifQ=="}, {"", "535 5.7.8 no"},
             {XOAuth2Line("t2"), "235 ok"}},
            kMail),
       "", 2},
      {"refused twice: the relay's text", "", "",
       {kGreeting, kOffers, {XOAuth2Line("t1"), "535 5.7.3 no"}, {XOAuth2Line("t2"), "535 5.7.3 still no"},
        {"QUIT", "221 bye"}},
       "535 5.7.3 still no", 2},
      {"another refusal: no new token", "", "",
       {kGreeting, kOffers, {XOAuth2Line("t1"), "454 4.7.0 try later"}, {"QUIT", "221 bye"}},
       "454 4.7.0 try later", 1},
      {"not offered: no token, no password", "", "",
       {kGreeting, {"EHLO", "250-mail.test\r\n250 AUTH PLAIN LOGIN"}, {"QUIT", "221 bye"}},
       "smtp: server doesn't support AUTH XOAUTH2", 0},
      {"auto, not offered: the password", "auto", "",
       with({kGreeting, {"EHLO", "250-mail.test\r\n250 AUTH PLAIN LOGIN"}, {"AUTH PLAIN", "235 ok"}}, kMail),
       "", 0},
      {"no token: QUIT, nothing sent", "", "oauth2 token: invalid_client: bad secret",
       {kGreeting, kOffers, {"QUIT", "221 bye"}}, "oauth2 token: invalid_client: bad secret", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail::ChannelSettings settings = Settings(Channel{});
    settings.oauth2 = models::OAuth2Config{"https://login.test/token", "app", "s", "", ""};
    settings.tokensWhenOffered = c.mechanism == "auto";
    settings.client.mechanism =
        c.mechanism == "auto" ? platform::smtp::AuthMechanism::kAuto : platform::smtp::AuthMechanism::kPlain;
    auto source = std::make_unique<CountingSource>(c.fail);
    // The pointer is taken before ownership moves to the channel. It can be read after Send
    // because the global `channel` keeps this object until the next case replaces it.
    CountingSource* counts = source.get();
    // Done by hand, as this test builds its channel without SetChannel.
    recorder.ports.clear();
    // Each case gets a new channel and a new source, so no token carries over and every script can
    // begin with "t1".
    channel = std::make_shared<mail::Channel>(std::move(settings), &recorder, nullptr, nullptr, std::move(source));
    ScriptedPeer peer(c.steps);
    LogCapture quiet;
    platform::Error err = Send(Mail{});
    peer.Join();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(counts->requests, c.requests);
    EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
    // Every step was taken, and nothing more was sent (the data stage is no line).
    const auto commands = std::count_if(c.steps.begin() + 1, c.steps.end(),
                                        [](const Step& st) { return st.expect != kData; });
    // The count starts after the greeting, which answers nothing. "accepted" has 8 steps: without
    // the greeting and the data stage 6 lines must have come, from EHLO to QUIT. The empty step
    // after a 334 does count, since the client answers it with a line.
    EXPECT_EQ(peer.lines().size(), static_cast<std::size_t>(commands)) << peer.lines().back();
    for (const std::string& line : quiet.lines()) EXPECT_EQ(line.find("t1"), std::string::npos) << line;
  }
}

// --- ReadChannelSettings --------------------------------------------------------

struct InitCase {
  const char* name;
  std::string config;
  std::string line;
  bool enable;
  std::string senderName;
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
  // The temporary stream is destroyed at the end of this statement, so the file is written out and
  // closed before it is read.
  std::ofstream(path) << c.config;
  {
    // The inner block ends this capture before the next one starts. Lines logged while loading the
    // file thus stay out of `log`, which must hold exactly one.
    LogCapture quiet;
    ASSERT_TRUE(models::InitConfig(path.string()).ok());
  }
  LogCapture log;
  mail::ChannelSettings s = mail::ReadChannelSettings(models::Config().get());
  EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  EXPECT_EQ(s.enable, c.enable);
  EXPECT_EQ(s.defaultSenderName, c.senderName);
  // An ASSERT, because the lines below dereference both optionals; going on with just one of them
  // set would be undefined.
  ASSERT_EQ(s.defaultAuth.has_value(), c.auth.has_value());
  if (c.auth) {
    EXPECT_EQ(s.defaultAuth->identity, c.auth->identity);
    EXPECT_EQ(s.defaultAuth->username, c.auth->username);
    EXPECT_EQ(s.defaultAuth->password, c.auth->password);
    EXPECT_EQ(s.defaultAuth->host, c.auth->host);
  }
  EXPECT_EQ(s.defaultServer, c.server);
  EXPECT_EQ(s.defaultUser, c.user);
  std::filesystem::remove(path);
}

const char kFail[] = "init smtp mail fail,please check config file!";
const char kDone[] = "init smtp mail done";

// The arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string Sender(const std::string& server, const std::string& user = "ops@example.org",
                   const std::string& name = "Ops") {
  return R"({"protocol":"smtp","name":")" + name + R"(","user":")" + user +
         R"(","password":"pw","server":")" + server + R"(","token":"tok"})";
}
// `senders` is the inside of the array: "" gives an empty list, and several entries need their
// commas in the argument.
std::string MailSection(bool enable, const std::string& senders) {
  return R"({"http":{"port":"8080"},"mail":{"enable":)" + std::string(enable ? "true" : "false") +
         R"(,"sender":[)" + senders + "]}}";
}
// The account expected from a Sender entry with the same arguments: its token becomes the
// identity, and its server serves as the host too.
platform::smtp::PlainAuth Auth(const std::string& server, const std::string& user = "ops@example.org") {
  return {"tok", user, "pw", server};
}

// Only the first sender counts: after a null or a placeholder, the good second one is not used. A
// null first entry turns the channel off, while the placeholder or an empty server leaves it on
// without an account. The placeholder is matched exactly, so "Default_server" and "default_server
// " with a blank are taken as real servers.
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

// The client and message settings: the defaults leave the wire as it always
// was; the names given are taken as they are.
TEST(ChannelSettingsTest, ClientAndMessageSettings) {
  using platform::smtp::AuthMechanism;
  // `extra` is pasted in right after the sender array, so unless it is empty it starts with a
  // comma.
  struct {
    std::string extra;
    std::string name;
    AuthMechanism mechanism;
    bool headers;
  } cases[] = {
      {"", "localhost", AuthMechanism::kPlain, false},
      {R"(,"ehloName":"","authMechanism":"")", "localhost", AuthMechanism::kPlain, false},
      {R"(,"ehloName":"mx.example.org","authMechanism":"plain")", "mx.example.org",
       AuthMechanism::kPlain, false},
      {R"(,"ehloName":"[192.0.2.1]","authMechanism":"login","standardHeaders":true)",
       "[192.0.2.1]", AuthMechanism::kLogin, true},
      {R"(,"authMechanism":"auto")", "localhost", AuthMechanism::kAuto, false},
  };
  // Every round writes the same path again, and InitConfig must replace the previous configuration
  // for the next row to be seen.
  for (const auto& c : cases) {
    std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                 ("mail_test_settings_" + std::to_string(getpid()) + ".json");
    std::ofstream(path) << R"({"mail":{"enable":true,"sender":[)" + Sender("smtp.example.org") +
                               "]" + c.extra + "}}";
    LogCapture quiet;
    ASSERT_TRUE(models::InitConfig(path.string()).ok()) << c.extra;
    mail::ChannelSettings s = mail::ReadChannelSettings(models::Config().get());
    EXPECT_EQ(s.client.local_name, c.name) << c.extra;
    EXPECT_EQ(s.client.mechanism, c.mechanism) << c.extra;
    EXPECT_EQ(s.message.standard_headers, c.headers) << c.extra;
    std::filesystem::remove(path);
  }
}

// --- the session pool's rules ------------------------------------------------

// A relay on 127.0.0.1:25 serving any number of connections, a thread each:
// EHLO offers AUTH PLAIN; every step succeeds but a recipient that starts
// with "bad" (550). It counts what it sees; `close_after` ends a connection
// right after the reply to its n-th end of data (a relay that drops idle
// sessions), and `greeting` answers every connection after the first.
class Relay {
 public:
  // A `close_after` of 0 never closes, as the count of mails it is compared with starts at 1.
  // `chunking` makes EHLO offer PIPELINING and CHUNKING, but the message itself is served through
  // DATA only.
  explicit Relay(int close_after = 0, std::string greeting = "220 relay.test",
                 bool chunking = false)
      : close_after_(close_after), greeting_(std::move(greeting)), chunking_(chunking) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0) {
      ADD_FAILURE() << "relay cannot listen: " << std::strerror(errno);
      return;
    }
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    // Shutting the listener down wakes the blocked accept, which then fails and ends the accepter.
    // Joining it first means that no connection or thread is added while the rest is taken down.
    shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    // The shutdown above has woken the threads that were blocked in recv, so these joins end. The
    // accepter is gone, and threads_ can be walked without the lock.
    for (std::thread& t : threads_) t.join();
    close(listener_);
  }

  // The counters are raised on the relay's threads and read by the test while those may still run,
  // hence atomics. Serve raises each one before it sends the matching reply, so a client that has
  // its answer finds the event counted.
  std::atomic<int> connections{0};
  std::atomic<int> messages{0};
  std::atomic<int> rsets{0};
  std::atomic<int> quits{0};
  std::atomic<int> open{0};
  std::atomic<int> peak{0};

 private:
  void Accept() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int number = ++connections;
      int now = ++open;
      // Raises `peak` to `now` unless it is as high already. A failed exchange loads the current
      // value into p, so the condition is tested again against that: with a peak of 1 and now at 2
      // it stores 2 and ends.
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Held over both additions, because the destructor goes through conns_ on another thread.
      std::lock_guard lock(mutex_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd, number] {
        Serve(fd, number);
        // Lowered before the close, so a client that waits for the end of the connection finds it
        // no longer counted, and a replacement opened after that does not raise `peak`.
        --open;
        close(fd);
      });
    }
  }

  void Serve(int fd, int number) {
    std::string buffer;
    // Reads from this connection's own buffer and keeps what follows the line, so commands sent
    // together in one flight are answered one by one.
    auto line = [&](std::string& out) {
      for (;;) {
        size_t end = buffer.find("\r\n");
        if (end != std::string::npos) {
          out = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          return true;
        }
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
      }
    };
    auto say = [fd](std::string text) {
      text += "\r\n";
      // The result is not looked at: when the client has gone, the next read ends the loop.
      send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    };
    // The first connection is always welcomed, so a test can have one good session before later
    // ones get `greeting_`. Anything but a 220 there ends the connection before a command is read.
    say(number == 1 ? "220 relay.test" : greeting_);
    if (number > 1 && greeting_.rfind("220", 0) != 0) return;
    int mails = 0;
    std::string cmd;
    while (line(cmd)) {
      if (cmd.rfind("EHLO", 0) == 0) {
        say(chunking_ ? "250-relay.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 AUTH PLAIN"
                      : "250-relay.test\r\n250 AUTH PLAIN");
      } else if (cmd.rfind("AUTH", 0) == 0) {
        say("235 ok");
      } else if (cmd.rfind("MAIL", 0) == 0) {
        say("250 ok");
      } else if (cmd.rfind("RCPT TO:<bad", 0) == 0) {
        // This branch must stand before the general RCPT one, which would otherwise accept the
        // address first.
        say("550 5.1.1 no such user");
      } else if (cmd.rfind("RCPT", 0) == 0) {
        say("250 ok");
      } else if (cmd == "DATA") {
        say("354 go on");
        // A message counts only once its end has come.
        std::string data;
        // Each line overwrites the one before; the text is not kept, only the lone "." is waited
        // for.
        bool ended = false;
        while (!ended && line(data)) ended = data == ".";
        if (!ended) return;
        ++messages;
        say("250 queued");
        // Closes without a word after the reply, so the client learns that the session is dead
        // only when it looks at it again.
        if (++mails == close_after_) return;
      } else if (cmd == "RSET") {
        ++rsets;
        say("250 ok");
      } else if (cmd == "QUIT") {
        ++quits;
        say("221 bye");
        return;
      } else {
        say("502 what");
      }
    }
  }

  int close_after_;
  std::string greeting_;
  bool chunking_;
  int listener_ = -1;
  std::thread accepter_;
  // Guards conns_ and threads_ for as long as the accepter may add to them.
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// At namespace scope because RelayOf hands out its address; a local would be gone by the time the
// pool signs in.
const platform::smtp::PlainAuth kRelayAuth{"", "ops@example.org", "pw", "127.0.0.1"};

mail::Relay RelayOf() {
  mail::Relay r;
  r.server = "127.0.0.1";
  r.auth = &kRelayAuth;
  r.user = "ops@example.org";
  return r;
}

mail::SessionPool::Options PoolOptions(std::size_t sessions, std::uint32_t mails) {
  mail::SessionPool::Options o;
  o.sessions = sessions;
  o.mails_per_session = mails;
  // Short, so that the io_context runs out of work soon after the last mail:
  // its run() returns once every keeper has ended its session.
  o.idle = std::chrono::milliseconds(100);
  return o;
}

// Delivers the mails one after another on one io_context, `pause` apart,
// and returns their error texts ("" for a delivered mail) once every
// session has ended.
std::vector<std::string> DeliverInTurn(const mail::SessionPool& pool,
                                       const std::vector<std::vector<std::string>>& mails,
                                       std::chrono::milliseconds pause = {}) {
  boost::asio::io_context io;
  std::vector<std::string> texts;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        mail::Relay relay = RelayOf();
        boost::asio::steady_timer timer(io);
        for (const std::vector<std::string>& to : mails) {
          // The first mail goes at once; the pause lies between mails, so it is the time the
          // session is left idle.
          if (!texts.empty() && pause.count() > 0) {
            timer.expires_after(pause);
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
          mail::Delivery d = co_await pool.Deliver(relay, to, "Subject:x\r\n\r\nbody\r\n");
          texts.push_back(d.error.text());
        }
      },
      boost::asio::detached);
  io.run();
  return texts;
}

const std::vector<std::string> kAnn{"ann@example.org"};

TEST(SessionPoolTest, ReusesRsetsAfterFailureAndQuitsWhenIdle) {
  REQUIRE_PRIVATE_NETWORK();
  Relay relay;
  LogCapture log;
  mail::SessionPool pool(PoolOptions(2, 100));
  // All three mails share one session. The second is refused at its recipient, which leaves a
  // transaction open, and a single RSET clears it for the third. Hence one connection, two
  // messages and one RSET.
  EXPECT_EQ(DeliverInTurn(pool, {kAnn, {"bad@example.org"}, kAnn}),
            (std::vector<std::string>{"", "550 5.1.1 no such user", ""}));
  EXPECT_EQ(relay.connections, 1);
  EXPECT_EQ(relay.messages, 2);
  EXPECT_EQ(relay.rsets, 1);
  EXPECT_EQ(relay.quits, 1) << "the idle session ends with QUIT";
  EXPECT_EQ(pool.open_sessions(), 0u);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(SessionPoolTest, MailsPerSession) {
  REQUIRE_PRIVATE_NETWORK();
  Relay relay;
  mail::SessionPool pool(PoolOptions(1, 2));
  EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn, kAnn, kAnn, kAnn}),
            std::vector<std::string>(5, ""));
  // Five mails at two per session make 2 + 2 + 1. The first two sessions end because they are used
  // up, the third because it falls idle, and each of them says QUIT.
  EXPECT_EQ(relay.connections, 3);
  EXPECT_EQ(relay.messages, 5);
  EXPECT_EQ(relay.quits, 3);
}

// A reused session found dead before anything of the mail was sent is
// replaced by a fresh one; a fresh session is never replaced.
TEST(SessionPoolTest, DeadSessionReplacedOnce) {
  REQUIRE_PRIVATE_NETWORK();
  {
    Relay relay(1);  // every connection ends after its first mail
    LogCapture quiet;
    mail::SessionPool pool(PoolOptions(1, 100));
    // The second and the third mail each find their session closed by the relay and open one new
    // connection: 1 + 2 = 3.
    EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn, kAnn}), std::vector<std::string>(3, ""));
    EXPECT_EQ(relay.connections, 3);
    EXPECT_EQ(relay.messages, 3) << "no mail twice";
  }
  {
    Relay relay(1, "421 4.3.2 too busy");
    LogCapture quiet;
    mail::SessionPool pool(PoolOptions(1, 100));
    // The first mail uses the welcomed connection, which then ends. The second gets a fresh one,
    // is greeted with 421, and that refusal is its result: a third connection would mean that a
    // fresh session had been replaced.
    EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn}),
              (std::vector<std::string>{"", "421 4.3.2 too busy"}));
    EXPECT_EQ(relay.connections, 2) << "replaced once, not again";
    EXPECT_EQ(relay.messages, 1);
    EXPECT_EQ(pool.open_sessions(), 0u);
  }
}

// A recipient refused in a pipelined flight whose DATA was accepted: the
// client closes the session rather than send the message. The refusal is
// the mail's own outcome, so it is not tried again on a fresh session.
TEST(SessionPoolTest, RecipientRefusedInAFlightIsNotRetried) {
  REQUIRE_PRIVATE_NETWORK();
  Relay relay(0, "220 relay.test", true);
  LogCapture quiet;
  mail::SessionPool::Options options = PoolOptions(1, 100);
  // Both sides are needed: the client must be willing to pipeline and the relay must offer it,
  // which the `true` above does.
  options.client.pipelining = true;
  mail::SessionPool pool(options);
  // The second mail reuses the first connection and closes it on the refusal; the third opens
  // another. A retry of the refused mail would show as a third connection.
  EXPECT_EQ(DeliverInTurn(pool, {kAnn, {"bad@example.org", "ann@example.org"}, kAnn}),
            (std::vector<std::string>{"", "550 5.1.1 no such user", ""}));
  EXPECT_EQ(relay.connections, 2) << "the refused mail's session is closed, not replaced";
  EXPECT_EQ(relay.messages, 2);
}

// With CHUNKING the message may leave in the flight of its MAIL, after which
// a mail is never sent again: a session idle for a while is first asked for
// RSET, and replaced when that shows it dead.
TEST(SessionPoolTest, IdleSessionProbedWhenChunkingIsOffered) {
  REQUIRE_PRIVATE_NETWORK();
  mail::SessionPool::Options options = PoolOptions(1, 100);
  // The 100 ms pause below lies between these two limits: longer than probe_after, so the session
  // is asked first, and shorter than idle, so it is still there to be asked.
  options.probe_after = std::chrono::milliseconds(50);
  options.idle = std::chrono::milliseconds(500);
  {
    Relay relay(0, "220 relay.test", true);
    mail::SessionPool pool(options);
    EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn, kAnn}, std::chrono::milliseconds(0)),
              std::vector<std::string>(3, ""));
    EXPECT_EQ(relay.rsets, 0) << "a session in steady use is not probed";
    // The first mail opens a session, and the second finds it idle for about 100 ms, past the 50
    // ms limit: one RSET.
    EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn}, std::chrono::milliseconds(100)),
              std::vector<std::string>(2, ""));
    EXPECT_EQ(relay.rsets, 1);
    EXPECT_EQ(relay.connections, 2);  // one per DeliverInTurn: its io_context ends the session
  }
  {
    Relay relay(1, "220 relay.test", true);  // ends every connection after its first mail
    LogCapture quiet;
    mail::SessionPool pool(options);
    // Here the probe meets a session that the relay has closed, so the second mail moves to a new
    // connection before any of it was sent. Both mails arrive, each once.
    EXPECT_EQ(DeliverInTurn(pool, {kAnn, kAnn}, std::chrono::milliseconds(100)),
              std::vector<std::string>(2, ""));
    EXPECT_EQ(relay.connections, 2);
    EXPECT_EQ(relay.messages, 2);
  }
}

// The hook before MAIL runs once the session is ready (a fresh one opened
// first); a mail it fails goes unsent, and its session serves the next.
TEST(SessionPoolTest, BeforeMailOnAReadySession) {
  REQUIRE_PRIVATE_NETWORK();
  Relay relay;
  mail::SessionPool pool(PoolOptions(1, 100));
  std::vector<int> connections_seen;
  mail::MailHooks hooks;
  // Fails the second mail only. It captures by reference and the pool gets a pointer to `hooks`,
  // so both must outlive io.run().
  hooks.before_mail = [&]() -> boost::asio::awaitable<platform::Error> {
    connections_seen.push_back(relay.connections);
    if (connections_seen.size() == 2) co_return platform::Error("no turn");
    co_return platform::Error();
  };
  boost::asio::io_context io;
  std::vector<std::string> texts;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        mail::Relay target = RelayOf();
        for (int i = 0; i < 3; ++i) {
          mail::Delivery d =
              co_await pool.Deliver(target, kAnn, "Subject:x\r\n\r\nbody\r\n", false, &hooks);
          texts.push_back(d.error.text());
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(texts, (std::vector<std::string>{"", "no turn", ""}));
  EXPECT_EQ(connections_seen, (std::vector<int>{1, 1, 1})) << "the session opened before the hook";
  EXPECT_EQ(relay.connections, 1) << "the refused mail's session went back";
  // The mail that the hook failed never reached the relay: two of three count.
  EXPECT_EQ(relay.messages, 2);
  EXPECT_EQ(pool.open_sessions(), 0u);
}

// Mails from several threads, each running an io_context of its own, share
// the sessions of one relay: the bound holds machine-wide, and a session
// opened on one thread carries mails taken on others (its I/O stays on its
// own thread). Run under ThreadSanitizer as well.
TEST(SessionPoolTest, SharedAcrossThreads) {
  REQUIRE_PRIVATE_NETWORK();
  Relay relay;
  LogCapture quiet;
  mail::SessionPool pool(PoolOptions(2, 100));
  constexpr int kThreads = 4;
  constexpr int kMails = 40;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  // Each context is run by one thread, which the hint of 1 tells it. They are held by pointer
  // because an io_context cannot be moved.
  for (int i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<boost::asio::io_context>(1));
  std::atomic<int> delivered{0};
  std::atomic<int> failed{0};
  mail::Relay target = RelayOf();
  for (int i = 0; i < kMails; ++i) {
    // The mails are queued before the threads start, ten to each context; run() on a context
    // without work would return at once. The body captures by reference and must not use `i`,
    // which has changed by the time it runs.
    boost::asio::co_spawn(
        *contexts[i % kThreads],
        [&]() -> boost::asio::awaitable<void> {
          mail::Delivery d = co_await pool.Deliver(target, kAnn, "Subject:x\r\n\r\nbody\r\n");
          // Picks one of the two atomics and raises it. The outcome is only counted here; the
          // checks follow on the main thread after the joins.
          ++(d.error.ok() ? delivered : failed);
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (std::thread& t : threads) t.join();  // every mail done and every session ended
  EXPECT_EQ(delivered, kMails);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(relay.messages, kMails);
  // Two sessions may carry 100 mails each, so 40 mails wear none out. More than two connections
  // would mean that the bound was passed or a session was lost.
  EXPECT_LE(relay.peak, 2);
  EXPECT_LE(relay.connections, 2);
  EXPECT_EQ(relay.quits, relay.connections);
  EXPECT_EQ(pool.open_sessions(), 0u);
}

}  // namespace
