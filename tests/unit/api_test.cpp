/*
 * Runs the bearer-token wrapper around a small handler, with no network, and checks whom it lets
 * through. Each check goes through Call, which builds a request from header fields, drives the
 * wrapped handler to its end on a local io_context and returns what was written along with counts
 * of handler calls and body reads. The table of cases fixes one token and varies the fields; a
 * separate test configures an empty token.
 */
#include "api/bearer_token.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace api {
namespace {

class FakeRequest : public platform::http::Request {
 public:
  // Asio awaitables start lazily, so the count rises only when the read is awaited, not when it is
  // merely created. The size limit is ignored.
  boost::asio::awaitable<platform::http::Body> ReadBody(std::size_t) override {
    ++reads;
    co_return platform::http::Body{"{}"};
  }
  int reads = 0;
};

class FakeWriter : public platform::http::ResponseWriter {
 public:
  // Names are kept as spelled and a repeated name overwrites the earlier value, so lookups in the
  // tests must match the wrapper's letter case.
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void SetStatus(int code) override { status = code; }
  void Write(std::string_view data) override { body.append(data); }

  std::map<std::string, std::string> headers;
  // Starts at 200 because the handler in Call sets no status; an admitted request is expected to
  // leave it so.
  int status = 200;
  std::string body;
};

const std::string kToken = "s3cret-token";
const std::string kRefusal =
    R"({"resultCode":"1","resultMessage":"unauthorized","results":{"outputs":[]}})";

struct Outcome {
  FakeWriter writer;
  int reads = 0;
  int calls = 0;  // of the wrapped handler
};

// The handler holds a reference to out and the coroutine uses request and guarded, so all three
// must live until io.run() returns. An exception that escapes the coroutine is dropped by detached
// and would show only in the counts and the reply.
Outcome Call(const std::string& token,
             const std::vector<std::pair<std::string, std::string>>& headers) {
  Outcome out;
  platform::http::Handler next =
      [&out](platform::http::ResponseWriter& w,
             platform::http::Request& r) -> boost::asio::awaitable<void> {
    ++out.calls;
    co_await r.ReadBody(100);
    w.Write("served");
  };
  platform::http::Handler guarded = RequireBearerToken(token, kRefusal, next);
  FakeRequest request;
  request.headers = headers;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, guarded(out.writer, request), boost::asio::detached);
  io.run();
  // Copied after the run, since the read happens inside it.
  out.reads = request.reads;
  return out;
}

struct AuthCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool admitted;
};

class BearerTokenTest : public testing::TestWithParam<AuthCase> {};

// Admitted requests reach the handler untouched; refused ones get the 401
// reply alone, without their body being read or the handler being called.
TEST_P(BearerTokenTest, AdmitsOnlyTheToken) {
  const AuthCase& c = GetParam();
  Outcome out = Call(kToken, c.headers);
  if (c.admitted) {
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.reads, 1);
    EXPECT_EQ(out.writer.status, 200);
    EXPECT_EQ(out.writer.body, "served");
    EXPECT_EQ(out.writer.headers.count("WWW-Authenticate"), 0u);
  } else {
    EXPECT_EQ(out.calls, 0);
    EXPECT_EQ(out.reads, 0);
    EXPECT_EQ(out.writer.status, 401);
    // Indexing yields an empty string for a missing header, so the comparison fails instead of
    // throwing.
    EXPECT_EQ(out.writer.headers["WWW-Authenticate"], "Bearer");
    EXPECT_EQ(out.writer.headers["Content-Type"], "application/json");
    EXPECT_EQ(out.writer.body, kRefusal);
  }
}

// The near misses surround the 12-character token: Wrong changes only its last character, Prefix
// has 11 characters and Longer 13. TwoFields is refused although both values are right. The names
// become test name suffixes, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, BearerTokenTest,
    testing::Values(
        AuthCase{"Right", {{"Authorization", "Bearer " + kToken}}, true},
        AuthCase{"SchemeInAnyCase", {{"authorization", "bEARER " + kToken}}, true},
        AuthCase{"SeveralBlanks", {{"Authorization", "Bearer   " + kToken}}, true},
        AuthCase{"AmongOtherFields",
                 {{"Host", "x"}, {"Authorization", "Bearer " + kToken}, {"Accept", "*/*"}},
                 true},
        AuthCase{"Missing", {}, false},
        AuthCase{"OtherField", {{"X-Authorization", "Bearer " + kToken}}, false},
        AuthCase{"Wrong", {{"Authorization", "Bearer s3cret-tokem"}}, false},
        AuthCase{"Prefix", {{"Authorization", "Bearer s3cret-toke"}}, false},
        AuthCase{"Longer", {{"Authorization", "Bearer " + kToken + "x"}}, false},
        AuthCase{"OtherCase", {{"Authorization", "Bearer S3CRET-TOKEN"}}, false},
        AuthCase{"Empty", {{"Authorization", "Bearer"}}, false},
        AuthCase{"NoBlank", {{"Authorization", "Bearer" + kToken}}, false},
        AuthCase{"TabNotBlank", {{"Authorization", "Bearer\t" + kToken}}, false},
        AuthCase{"OtherScheme", {{"Authorization", "Basic " + kToken}}, false},
        AuthCase{"TokenAlone", {{"Authorization", kToken}}, false},
        AuthCase{"TwoFields",
                 {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}},
                 false},
        AuthCase{"RightThenWrong",
                 {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer x"}}, false}),
    [](const auto& info) { return info.param.name; });

// An empty token (which the configuration refuses) must not admit callers
// who send an empty one.
TEST(BearerToken, EmptyTokenAdmitsNobody) {
  EXPECT_EQ(Call("", {{"Authorization", "Bearer "}}).calls, 0);
  EXPECT_EQ(Call("", {{"Authorization", "Bearer  "}}).calls, 0);
  EXPECT_EQ(Call("", {}).calls, 0);
}

}  // namespace
}  // namespace api
