/*
 * Runs the send-mail handler on fake requests and compares its replies, headers and log lines with
 * the exact text expected. A fixture builds a Channel from `settings`, spawns the handler's
 * coroutine on a local io_context and runs it to the end; only then do the tests read the fake
 * writer, the captured log and the recorded outcomes. Settings must therefore be changed before
 * the call that handles the request. Mails that get as far as delivery fail there without a
 * connection, because the channel is off or a check rejects them. The keyed tests add a fake
 * idempotency store whose answer is set beforehand.
 */
#include "api/v1/mail/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/v1/mail/channel.h"
#include "platform/log/log.h"

namespace mail {
namespace {

// A request whose body is given whole, or cut short by a broken connection.
class FakeRequest : public platform::http::Request {
 public:
  // `broken` does not hold back the bytes: the handler gets what arrived together with the flag,
  // and has to decide itself whether to use it.
  FakeRequest(std::string body, bool broken) : body_(std::move(body)), broken_(broken) {}

  boost::asio::awaitable<platform::http::Body> ReadBody(std::size_t limit) override {
    // Counted so that Handle can check that the body is asked for exactly once.
    ++reads;
    platform::http::Body body;
    body.broken = broken_;
    // A body of exactly `limit` bytes passes. One byte more sets the flag and leaves `data` empty,
    // so a handler that ignored the flag would see an empty body.
    if (body_.size() > limit) {
      body.over_limit = true;
    } else {
      body.data = body_;
    }
    co_return body;
  }

  int reads = 0;

 private:
  std::string body_;
  bool broken_;
};

class FakeWriter : public platform::http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // Headers set after the first bytes of the body are dropped, as they would be too late on a
    // real connection. A handler that writes first and sets headers afterwards thus fails the
    // header checks. SetStatus follows the same rule.
    if (body.empty()) headers[std::string(name)] = std::string(value);
  }
  void SetStatus(int code) override {
    if (body.empty()) status = code;
  }
  void Write(std::string_view data) override {
    body.append(data);
    ++writes;
  }

  std::map<std::string, std::string> headers;
  std::string body;
  // Stays 200 when the handler sets no status.
  int status = 200;
  int writes = 0;
};

// Hides mail::Outcome inside the unnamed namespace, so the result of a single mail has to be
// written with its `mail::` prefix throughout these tests.
struct Outcome {
  FakeWriter writer;
  std::vector<std::string> log;  // messages without the time stamp
};

class HandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sink captures `this`, so it must be taken out again in TearDown, before the fixture is
    // destroyed.
    platform::log::SetSinkForTesting([this](std::string_view line) {
      // Ten characters of date, a blank, eight of time and a blank make 20. A line shorter than
      // that would make substr throw.
      log_.emplace_back(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
    });
  }
  void TearDown() override { platform::log::SetSinkForTesting(nullptr); }

  // The channel of the next Handle: off unless a test switches it on.
  ChannelSettings settings;

  // Each mail's outcome as the handler reports it.
  struct Recorder : Observer {
    // Outcomes are kept in the order reported and are not cleared between two calls of Handle in
    // one test, unlike the log.
    void MailDone(mail::Outcome outcome) override { outcomes.push_back(outcome); }
    void SmtpDelivery(int, std::chrono::steady_clock::duration) override {}
    std::vector<mail::Outcome> outcomes;
  } recorder;

  // Handles one request from start to end on the calling thread. The Channel is made anew from
  // `settings` on each call, so a test can change them between calls.
  Outcome Handle(std::string body, bool broken = false) {
    FakeRequest request(std::move(body), broken);
    Outcome out;
    log_.clear();
    boost::asio::io_context io;
    // A temporary handler: the request must not depend on it staying alive.
    boost::asio::co_spawn(io, SendMailHandler(std::make_shared<Channel>(settings, &recorder))(out.writer, request),
                          boost::asio::detached);
    // Returns once the coroutine has finished and no work is left. The coroutine holds references
    // to `request` and `out.writer`, so both have to outlive this call.
    io.run();
    out.log = log_;
    EXPECT_EQ(request.reads, 1);
    EXPECT_EQ(out.writer.writes, 1) << "the reply is written in one piece";
    return out;
  }

 private:
  std::vector<std::string> log_;
};

// An absent header and an empty one both give "". Tests that must tell them apart look into the
// header map itself.
std::string ContentType(const Outcome& out) {
  auto it = out.writer.headers.find("Content-Type");
  return it == out.writer.headers.end() ? "" : it->second;
}

// The reply to a body that fails to decode; `description` holds no byte that
// the reply escapes other than the backslash.
std::string DecodeFailureReply(const std::string& description) {
  // Doubles the backslash only: the description with '\x01' appears in the JSON reply as '\\x01'.
  // The log line carries the description unescaped.
  std::string escaped;
  for (char c : description) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return R"({"resultCode":"1","resultMessage":"Param json unmarshal error : )" + escaped +
         R"(","results":{"outputs":[]}})";
}

// Bodies that fail to decode: the reply names the decoder's description, no
// content type is set, and nothing of the request is used or logged.
struct DecodeFailureCase {
  // Becomes part of the gtest name, so it must be unique in its table and made of letters, digits
  // and underscores.
  const char* name;
  std::string body;
  bool broken;
  std::string description;
};

class DecodeFailureTest : public HandlerTest, public testing::WithParamInterface<DecodeFailureCase> {};

TEST_P(DecodeFailureTest, RejectsWholeRequest) {
  const DecodeFailureCase& c = GetParam();
  Outcome out = Handle(c.body, c.broken);
  EXPECT_EQ(out.writer.body, DecodeFailureReply(c.description));
  EXPECT_TRUE(out.writer.headers.empty());
  // Comparing the whole log also shows that no "Send mail param" line with the body was written.
  EXPECT_EQ(out.log, std::vector<std::string>{"Param json unmarshal error : " + c.description + " \n"});
}

// Objects in one source file are initialised from top to bottom, so this string has to stay above
// the table that is built from it.
const std::string kValidMail =
    R"({"callbackParameter":"a","to":"a@b.cd","subject":"s","content":"c"})";

// Syntax errors come first, then values of the wrong kind. A decode failure is not limited to its
// own mail: in WrongKindInLastMail the valid first mail is not answered either. BrokenRead gets
// the same text as a body that is merely truncated, since without a key the broken flag does not
// change the reply.
const DecodeFailureCase kDecodeFailures[] = {
    {"Empty", "", false, "unexpected end of JSON input"},
    {"Blanks", " \r\n\t", false, "unexpected end of JSON input"},
    {"Truncated", R"({"inputs":[)" + kValidMail, false, "unexpected end of JSON input"},
    {"BrokenRead", R"({"inputs":[{"to":"a@b)", true, "unexpected end of JSON input"},
    {"TrailingGarbage", R"({"inputs":[)" + kValidMail + "]} x", false,
     "invalid character 'x' after top-level value"},
    {"SecondValue", "{}{}", false, "invalid character '{' after top-level value"},
    {"NotJson", "mail=a@b.cd", false, "invalid character 'm' looking for beginning of value"},
    {"RawControlInString", "{\"requestId\":\"a\x01\"}", false,
     "invalid character '\\x01' in string literal"},
    {"WrongKindInLastMail", R"({"inputs":[)" + kValidMail + R"(,{"callbackParameter":1}]})", false,
     "json: cannot unmarshal number into field MailInputObj.callbackParameter of type string"},
    {"BoolForString", R"({"inputs":[{"ssl":true}]})", false,
     "json: cannot unmarshal bool into field MailInputObj.ssl of type string"},
    {"ObjectForInputs", R"({"inputs":{}})", false,
     "json: cannot unmarshal object into field MailRequestObj.inputs of type []MailInputObj"},
    {"StringForMail", R"({"inputs":["a@b.cd"]})", false,
     "json: cannot unmarshal string into field MailRequestObj.inputs of type MailInputObj"},
    {"ArrayForBody", "[]", false, "json: cannot unmarshal array into value of type MailRequestObj"},
    {"StringForBody", R"("x")", false,
     "json: cannot unmarshal string into value of type MailRequestObj"},
};

INSTANTIATE_TEST_SUITE_P(Table, DecodeFailureTest, testing::ValuesIn(kDecodeFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests that decode but hold no mail.
class NoMailTest : public HandlerTest, public testing::WithParamInterface<std::string> {};

// A bare null and an object without `inputs` decode without error and count as an empty request.
// Unlike a decode failure, they get a content type and their body is logged as received, blanks
// included.
TEST_P(NoMailTest, InputsListIsNull) {
  Outcome out = Handle(GetParam());
  EXPECT_EQ(out.writer.body,
            R"({"resultCode":"1","resultMessage":"Inputs list is null","results":{"outputs":[]}})");
  EXPECT_EQ(ContentType(out), "application/json");
  EXPECT_EQ(out.log, std::vector<std::string>{"Send mail param: " + GetParam() + " \n"});
}

// Has no name generator because the bodies hold characters that a test name may not have; gtest
// numbers the cases instead.
INSTANTIATE_TEST_SUITE_P(Table, NoMailTest,
                         testing::Values("{}", "null", " null ", R"({"inputs":null})",
                                         R"({"inputs":[]})", R"({"requestId":"r1","other":[1,{}]})"));

// Requests whose every mail fails, before any connection: the mail channel
// is off, so each mail that passes the address test fails delivery with
// "mail channel is disable".
struct MailCase {
  const char* name;
  std::string body;
  std::string reply;
  std::vector<std::string> log;  // after the "Send mail param" line, line end added
};

class MailTest : public HandlerTest, public testing::WithParamInterface<MailCase> {};

TEST_P(MailTest, Reply) {
  const MailCase& c = GetParam();
  Outcome out = Handle(c.body);
  EXPECT_EQ(out.writer.body, c.reply);
  EXPECT_EQ(ContentType(out), "application/json");
  std::vector<std::string> log = {"Send mail param: " + c.body + " \n"};
  // Address failures are listed without their line end and get it here; delivery failures already
  // end in " \n" and stay as they are.
  for (const std::string& line : c.log) log.push_back(line.ends_with('\n') ? line : line + "\n");
  EXPECT_EQ(out.log, log);
}

// Fits failed requests only, since resultCode is fixed at "1". The message goes in as it is, so
// the caller must pass it already escaped for JSON.
std::string Reply(const std::string& message, const std::string& outputs) {
  return R"({"resultCode":"1","resultMessage":")" + message + R"(","results":{"outputs":[)" +
         outputs + "]}}";
}
// Also for failures only; a mail that counts as sent has errorCode "0" and must be spelled out by
// the test.
std::string Output(const std::string& tag, const std::string& message) {
  return R"({"callbackParameter":")" + tag + R"(","errorCode":"1","errorMessage":")" + message +
         R"("})";
}
std::string Body(const std::string& mails) { return R"({"requestId":"r","inputs":[)" + mails + "]}"; }
std::string Mail(const std::string& tag, const std::string& to) {
  return R"({"callbackParameter":")" + tag + R"(","to":")" + to +
         R"(","subject":"s","content":"c"})";
}

const std::string kDisabled = "mail channel is disable";

const MailCase kMails[] = {
    {"ValidAddressReachesDelivery", Body(Mail("m1", "a@b.cd")),
     Reply("error: " + kDisabled, Output("m1", "error: " + kDisabled)),
     {"Index: m1 ,send mail error : " + kDisabled + " \n"}},
    {"EmptyTo", Body(Mail("m1", "")), Reply("Index: m1 ,mail:  validate fail",
                                            Output("m1", "Index: m1 ,mail:  validate fail")),
     {"Index: m1 ,mail:  validate fail"}},
    {"OnlyBrackets", Body(Mail("m1", "[]")),
     Reply("Index: m1 ,mail:  validate fail", Output("m1", "Index: m1 ,mail:  validate fail")),
     {"Index: m1 ,mail:  validate fail"}},
    {"TrailingComma", Body(Mail("m1", "a@b.cd,")),
     Reply("Index: m1 ,mail:  validate fail", Output("m1", "Index: m1 ,mail:  validate fail")),
     {"Index: m1 ,mail:  validate fail"}},
    {"BracketsAroundTwoAddresses", Body(Mail("m1", "[a@b.cd,e@f.gh]")),
     Reply("error: " + kDisabled, Output("m1", "error: " + kDisabled)),
     {"Index: m1 ,send mail error : " + kDisabled + " \n"}},
    {"FirstBadElementNamed", Body(Mail("m1", "[a@b.cd, x],y@z")),
     Reply("Index: m1 ,mail:  x validate fail", Output("m1", "Index: m1 ,mail:  x validate fail")),
     {"Index: m1 ,mail:  x validate fail"}},
    {"DisplayNameAndBlanksPass", Body(Mail("m1", R"(Al \u003cal@b.cd\u003e,  e@f.gh)")),
     Reply("error: " + kDisabled, Output("m1", "error: " + kDisabled)),
     {"Index: m1 ,send mail error : " + kDisabled + " \n"}},
    {"NullMail", Body("null"),
     Reply("Index:  ,mail:  validate fail", Output("", "Index:  ,mail:  validate fail")),
     {"Index:  ,mail:  validate fail"}},
    {"LastFailureWins", Body(Mail("m1", "bad") + "," + Mail("m2", "a@b.cd")),
     Reply("error: " + kDisabled, Output("m1", "Index: m1 ,mail: bad validate fail") + "," +
                                      Output("m2", "error: " + kDisabled)),
     {"Index: m1 ,mail: bad validate fail", "Index: m2 ,send mail error : " + kDisabled + " \n"}},
    {"LastFailureWinsReversed", Body(Mail("m1", "a@b.cd") + "," + Mail("m2", "bad")),
     Reply("Index: m2 ,mail: bad validate fail",
           Output("m1", "error: " + kDisabled) + "," + Output("m2", "Index: m2 ,mail: bad validate fail")),
     {"Index: m1 ,send mail error : " + kDisabled + " \n", "Index: m2 ,mail: bad validate fail"}},
    {"KeysInOtherCases",
     R"({"INPUTS":[{"CallbackParameter":"m1","TO":"bad","Subject":"s","SSL":"y"}]})",
     Reply("Index: m1 ,mail: bad validate fail", Output("m1", "Index: m1 ,mail: bad validate fail")),
     {"Index: m1 ,mail: bad validate fail"}},
    {"KelvinAndLongS",
     "{\"input\xC5\xBF\":[{\"callbac\xE2\x84\xAAParameter\":\"m1\",\"to\":\"bad\"}]}",
     Reply("Index: m1 ,mail: bad validate fail", Output("m1", "Index: m1 ,mail: bad validate fail")),
     {"Index: m1 ,mail: bad validate fail"}},
    {"EscapedKelvin", R"({"inputs":[{"callbac\u212aParameter":"m1","to":"bad"}]})",
     Reply("Index: m1 ,mail: bad validate fail", Output("m1", "Index: m1 ,mail: bad validate fail")),
     {"Index: m1 ,mail: bad validate fail"}},
    {"UnknownKeysIgnored",
     R"({"x":1,"inputs":[{"callbackParameter":"m1","to":"bad","extra":{"to":[1,2]}}],"y":null})",
     Reply("Index: m1 ,mail: bad validate fail", Output("m1", "Index: m1 ,mail: bad validate fail")),
     {"Index: m1 ,mail: bad validate fail"}},
    {"EscapingInTexts", Body(Mail("<a&b>", "x\\\"<y>")),
     Reply(R"(Index: \u003ca\u0026b\u003e ,mail: x\"\u003cy\u003e validate fail)",
           Output(R"(\u003ca\u0026b\u003e)",
                  R"(Index: \u003ca\u0026b\u003e ,mail: x\"\u003cy\u003e validate fail)")),
     {"Index: <a&b> ,mail: x\"<y> validate fail"}},
};

INSTANTIATE_TEST_SUITE_P(Table, MailTest, testing::ValuesIn(kMails),
                         [](const auto& info) { return std::string(info.param.name); });

// With the channel on, a check that fails before any connection: the
// failure text of delivery reaches the caller after "error: ", and a
// handed-over-looking first mail does not stop the second.
TEST_F(HandlerTest, DeliveryFailureText) {
  settings.enable = true;
  // m1 has no subject, which delivery notices only with the channel switched on; otherwise it
  // would fail as disabled.
  Outcome out = Handle(Body(R"({"callbackParameter":"m1","to":"a@b.cd","content":"c"},)" +
                            Mail("m2", "bad")));
  EXPECT_EQ(out.writer.body,
            Reply("Index: m2 ,mail: bad validate fail",
                  Output("m1", "error: subject is empty") + "," +
                      Output("m2", "Index: m2 ,mail: bad validate fail")));
  // Reported in request order here, with an address failure told apart from a failed delivery. The
  // extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(recorder.outcomes,
            (std::vector<mail::Outcome>{mail::Outcome::kFailed, mail::Outcome::kInvalidAddress}));
}

// With session reuse the mails are tested first and delivered together; the
// reply and the request's message are those of the request's order all the
// same.
TEST_F(HandlerTest, TogetherKeepsTheOrder) {
  settings.enable = true;
  // A default ReuseConfig is enough: having a value at all turns session reuse on.
  settings.reuse = models::ReuseConfig{};
  // m1 and m3 pass the address test and go to delivery, m2 does not. The request's message must
  // still be that of m3, the last in the request, although m2 is handled apart from the other two.
  Outcome out = Handle(Body(Mail("m1", "a@b.cd") + "," + Mail("m2", "bad") + "," +
                            R"({"callbackParameter":"m3","to":"a@b.cd","content":"c"})"));
  EXPECT_EQ(out.writer.body,
            Reply("error: subject is empty",
                  R"({"callbackParameter":"m1","errorCode":"1","errorMessage":"error: param sender server is empty and default config server is empty,no specify server"},)" +
                      Output("m2", "Index: m2 ,mail: bad validate fail") + "," +
                      Output("m3", "error: subject is empty")));
  // Only the number is checked, one report for each mail; the order of the reports is left open.
  EXPECT_EQ(recorder.outcomes.size(), 3u);
}

// Every value bound to senderPassword is blanked in the logged body, however
// its key is written; the rest of the body is logged as received.
TEST_F(HandlerTest, PasswordsBlankedInLog) {
  // The second value holds an escaped quote, so blanking that stopped at the first quote character
  // would leave the rest of the password in the log. The third mail binds the key twice, once
  // spelled with the long s, and both values have to go.
  std::string body =
      "{\"inputs\":[{\"callbackParameter\":\"m1\",\"senderPassword\":\"hunter2\",\"to\":\"bad\"},"
      "{\"SENDERPASSWORD\" : \"s3\\\"cr\\u0065t\" ,\"to\":\"bad\"},"
      "{\"senderPa\xC5\xBF\xC5\xBFword\":\"long-s\",\"senderPassword\":null,\"to\":\"bad\"}]}";
  Outcome out = Handle(body);
  // Stops the test here, because reading log[0] of an empty vector would be undefined.
  ASSERT_FALSE(out.log.empty());
  // Even null turns into "", while the spelling of the keys and the blanks around the colon stay
  // as received.
  EXPECT_EQ(out.log[0],
            "Send mail param: "
            "{\"inputs\":[{\"callbackParameter\":\"m1\",\"senderPassword\":\"\",\"to\":\"bad\"},"
            "{\"SENDERPASSWORD\" : \"\" ,\"to\":\"bad\"},"
            "{\"senderPa\xC5\xBF\xC5\xBFword\":\"\",\"senderPassword\":\"\",\"to\":\"bad\"}]} \n");
  // The failure lines written after the body are searched as well.
  for (const std::string& line : out.log) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3"), std::string::npos) << line;
    EXPECT_EQ(line.find("long-s"), std::string::npos) << line;
  }
}

// A body over 32 MiB is refused without being kept, with a JSON reply.
TEST_F(HandlerTest, BodyOverLimit) {
  std::string body = Body(Mail("m1", "a@b.cd"));
  // Pads with blanks to 33554433 bytes, one over the limit. The JSON remains valid, so the size is
  // the only reason to refuse it.
  body.append((std::size_t{32} << 20) + 1 - body.size(), ' ');
  Outcome out = Handle(body);
  EXPECT_EQ(out.writer.body,
            R"({"resultCode":"1","resultMessage":"request body exceeds 33554432 bytes","results":{"outputs":[]}})");
  EXPECT_EQ(ContentType(out), "application/json");
  EXPECT_EQ(out.log, std::vector<std::string>{"Param body refused : request body exceeds 33554432 bytes\n"});

  body.pop_back();  // exactly the limit: read and handled
  out = Handle(body);
  EXPECT_EQ(out.writer.body, Reply("error: " + kDisabled, Output("m1", "error: " + kDisabled)));
}

// The keyed path against a fake store: what the handler asks of it, and
// how it answers from what the store says.
class FakeStore : public IdempotencyStore {
 public:
  // The answer that the next Claim gives. With its kind left at the default, a claim lets the
  // request run.
  platform::Result<KeyClaim> claim = KeyClaim();
  std::map<std::size_t, std::string> recorded;
  // Empty until Finish is called, which is how tests see that no reply was stored.
  std::optional<StoredReply> finished;
  // Also serves as the sign that Claim was called: it stays empty when the handler never got that
  // far.
  std::string claimed_digest;

  boost::asio::awaitable<platform::Result<KeyClaim>> Claim(std::string, std::string digest,
                                                           std::string, Duration) override {
    claimed_digest = digest;
    co_return claim;
  }
  boost::asio::awaitable<platform::Error> Renew(std::string, std::string, Duration) override {
    co_return platform::Error();
  }
  boost::asio::awaitable<platform::Error> Record(std::string, std::string, std::size_t index,
                                                 std::string outcome) override {
    recorded[index] = outcome;
    co_return platform::Error();
  }
  boost::asio::awaitable<platform::Error> Finish(std::string, std::string, StoredReply reply) override {
    finished = reply;
    co_return platform::Error();
  }
};

class KeyedTest : public HandlerTest {
 protected:
  // Does the same as Handle with a key header and a store added, but checks neither the number of
  // reads nor of writes and leaves the outcome's log empty.
  Outcome HandleKeyed(std::string body, std::string key = "k-1", bool broken = false) {
    FakeRequest request(std::move(body), broken);
    request.headers.emplace_back("Idempotency-Key", std::move(key));
    Outcome out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, SendMailHandler(std::make_shared<Channel>(settings, &recorder), store)(out.writer, request),
        boost::asio::detached);
    io.run();
    return out;
  }

  // Shared with the handler, so the test can still read what was recorded after the handler is
  // gone.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

// Both addresses are valid, so with the channel off each mail that reaches delivery adds one
// outcome. An empty `recorder.outcomes` therefore means that no mail was tried.
const std::string kTwoMails =
    R"({"inputs":[{"callbackParameter":"m0","to":"a@b.cd","subject":"s","content":"c"},)"
    R"({"callbackParameter":"m1","to":"e@f.gh","subject":"s","content":"c"}]})";

TEST_F(KeyedTest, AStoreOutOfReachSendsNothing) {
  store->claim = platform::Error("redis redis://127.0.0.1:6379/0: connection refused");
  Outcome out = HandleKeyed(kTwoMails);
  EXPECT_EQ(out.writer.status, 503);
  EXPECT_EQ(out.writer.body,
            R"({"resultCode":"1","resultMessage":"idempotency store unreachable: redis )"
            R"(redis://127.0.0.1:6379/0: connection refused","results":{"outputs":[]}})");
  EXPECT_TRUE(recorder.outcomes.empty());
  // The failure is not stored as the key's reply, so a later request with the key is not answered
  // with it.
  EXPECT_FALSE(store->finished);
}

// A body cut off claims nothing and stores nothing: the retry with the
// whole body must find its key free.
TEST_F(KeyedTest, ABrokenBodyClaimsNothing) {
  // The first 40 bytes end inside the key "to" of the first mail.
  Outcome out = HandleKeyed(kTwoMails.substr(0, 40), "k-1", /*broken=*/true);
  // With a key, a broken body is answered before decoding; without one, the same break gives the
  // decoder's message, as in the BrokenRead row.
  EXPECT_EQ(out.writer.status, 400);
  EXPECT_EQ(out.writer.body,
            R"({"resultCode":"1","resultMessage":"request body incomplete","results":{"outputs":[]}})");
  EXPECT_TRUE(store->claimed_digest.empty());
  EXPECT_FALSE(store->finished);
  EXPECT_TRUE(recorder.outcomes.empty());

  // Even a body that would decode, since its end never came.
  out = HandleKeyed(kTwoMails, "k-1", /*broken=*/true);
  EXPECT_TRUE(store->claimed_digest.empty());
  EXPECT_TRUE(recorder.outcomes.empty());
}

TEST_F(KeyedTest, AStoreFullOfRunningKeysSendsNothing) {
  KeyClaim full;
  // A full store gets the same 503 as one out of reach, but arrives as a successful claim with its
  // own kind, not as an error.
  full.kind = KeyClaim::Kind::kFull;
  store->claim = full;
  Outcome out = HandleKeyed(kTwoMails);
  EXPECT_EQ(out.writer.status, 503);
  EXPECT_EQ(out.writer.body,
            R"({"resultCode":"1","resultMessage":"idempotency store full: every key it holds )"
            R"(belongs to a running request; retry later","results":{"outputs":[]}})");
  EXPECT_TRUE(recorder.outcomes.empty());
  EXPECT_FALSE(store->finished);
}

TEST_F(KeyedTest, RecordedMailsAreAnsweredFromTheRecordOthersSentAndRecorded) {
  KeyClaim taken;
  // An outcome is stored as error code, colon and message. "0:" thus gives errorCode "0" with an
  // empty message, and the failure of m1 is recorded as "1:error: mail channel is disable".
  taken.mails[0] = "0:";  // sent by a replica that died
  store->claim = taken;
  Outcome out = HandleKeyed(kTwoMails);
  const std::string expected =
      R"({"resultCode":"1","resultMessage":"error: mail channel is disable","results":{"outputs":[)"
      R"({"callbackParameter":"m0","errorCode":"0","errorMessage":""},)"
      R"({"callbackParameter":"m1","errorCode":"1","errorMessage":"error: mail channel is disable"}]}})";
  // A failed mail does not change the HTTP status; the failure shows only in the JSON.
  EXPECT_EQ(out.writer.status, 200);
  EXPECT_EQ(out.writer.body, expected);
  EXPECT_EQ(recorder.outcomes.size(), 1u);  // m1 only went to delivery
  // Keyed by the mail's position in the request, counted from 0. Mail 0 was answered from the
  // record and is not recorded again.
  EXPECT_EQ(store->recorded,
            (std::map<std::size_t, std::string>{{1, "1:error: mail channel is disable"}}));
  ASSERT_TRUE(store->finished);
  // The stored body must equal the one sent, as a replay returns it unchanged.
  EXPECT_EQ(store->finished->body, expected);
  EXPECT_EQ(store->finished->contentType, "application/json");
  EXPECT_EQ(store->claimed_digest.size(), 64u);
}

TEST_F(KeyedTest, AReplayIsTheStoredReplyAsItWent) {
  KeyClaim replay;
  replay.kind = KeyClaim::Kind::kReplay;
  // A body the handler would never build itself, so finding it in the reply proves that it came
  // from the store.
  replay.reply = StoredReply{200, "", "{\"stored\":1}"};
  store->claim = replay;
  Outcome out = HandleKeyed(kTwoMails);
  EXPECT_EQ(out.writer.status, 200);
  EXPECT_EQ(out.writer.body, "{\"stored\":1}");
  // An empty stored content type means that no header is set, not that an empty one is sent.
  EXPECT_EQ(out.writer.headers.count("Content-Type"), 0u);
  EXPECT_EQ(out.writer.headers["Idempotent-Replayed"], "true");
  EXPECT_TRUE(recorder.outcomes.empty());
}

}  // namespace
}  // namespace mail
