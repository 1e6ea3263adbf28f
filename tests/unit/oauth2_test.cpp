// Tests of the OAuth2 token pieces: the request form and the reading of the
// endpoint's reply by tables, the endpoint URL rules, the cache's freshness,
// single flight and failure pacing against a fake source on a fake clock,
// and the HTTP client against a one-shot endpoint on a loopback port.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/oauth2/http_token_source.h"
#include "platform/oauth2/token_cache.h"
#include "platform/oauth2/token_request.h"
#include "platform/https/url.h"

namespace platform::oauth2 {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Runs one coroutine to its end on an io_context of its own, on the calling thread, and hands back
// its result. This lets plain test code call awaitable functions as if they blocked.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  // Optional, so that T needs no default constructor.
  std::optional<T> out;
  // Captures nothing: the task is moved into the coroutine's frame, and `into` refers to `out`,
  // which lives until run() has returned.
  auto run = [](asio::awaitable<T> t, std::optional<T>& into) -> asio::awaitable<void> {
    into.emplace(co_await std::move(t));
  };
  // An exception from the task is rethrown out of io.run() and fails the test, so the empty
  // optional below is never dereferenced in that case.
  asio::co_spawn(io, run(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// ---------------------------------------------------------------------------
// The request form and the reply

TEST(TokenRequest, FormHoldsTheGrantsFieldsEncoded) {
  // Credentials are filled by position: client id, secret, scope, refresh token. A refresh token
  // that isn't empty changes the grant type and is sent as the last field. In the secret
  // "s3c+r/t=" the "+", "/" and "=" become %2B, %2F and %3D, while the blank between two scopes
  // becomes "+". Bytes beyond ASCII are encoded one by one.
  struct Case {
    const char* name;
    Credentials credentials;
    std::string body;
  } cases[] = {
      {"client credentials", {"app-1", "s3c+r/t=", "https://outlook.office365.com/.default", ""},
       "grant_type=client_credentials&client_id=app-1&client_secret=s3c%2Br%2Ft%3D"
       "&scope=https%3A%2F%2Foutlook.office365.com%2F.default"},
      {"refresh token, two scopes", {"id.apps", "sec", "https://outlook.office.com/SMTP.Send offline_access",
                                     "1//0g-R&x=y"},
       "grant_type=refresh_token&client_id=id.apps&client_secret=sec"
       "&scope=https%3A%2F%2Foutlook.office.com%2FSMTP.Send+offline_access&refresh_token=1%2F%2F0g-R%26x%3Dy"},
      {"empty secret and scope left out", {"app", "", "", "rt"},
       "grant_type=refresh_token&client_id=app&refresh_token=rt"},
      {"bytes beyond ASCII", {"\xc3\xa9~_.-", "", "", ""}, "grant_type=client_credentials&client_id=%C3%A9~_.-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormBody(c.credentials), c.body);
  }
}

TEST(TokenRequest, ReadsTheReply) {
  // A row passes as a token just when the status is 200 and the body holds access_token: an error
  // beside the token is then ignored, while a token under status 400 is a failure. In the long
  // description each CR and LF turns into one blank, which keeps the error text on a single line.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token;  // empty: a failure
    // 0 stands for a reply that gave no usable lifetime, whether absent or in quotes. Lifetimes
    // over a day are cut to 86400, so 86401 gives 86400.
    long expires_in;
    std::string error;
    // In these rows 400 and 401 are refusals, whatever the body says. Status 302, 429, 502 and
    // 503, and a 200 without a token, are the endpoint being unavailable.
    TokenFault fault;
  } cases[] = {
      {"a token", 200, R"({"token_type":"Bearer","expires_in":3599,"access_token":"eyJ0.a.b"})", "eyJ0.a.b", 3599,
       "", TokenFault::kNone},
      {"no lifetime", 200, R"({"access_token":"t"})", "t", 0, "", TokenFault::kNone},
      {"a lifetime in quotes is not read", 200, R"({"access_token":"t","expires_in":"3600"})", "t", 0, "", TokenFault::kNone},
      {"a lifetime over a day is a day", 200, R"({"access_token":"t","expires_in":86401})", "t", 86400, "", TokenFault::kNone},
      {"a lifetime past the clock's nanoseconds", 200, R"({"access_token":"t","expires_in":9223372037})", "t",
       86400, "", TokenFault::kNone},
      {"a lifetime past int64", 200, R"({"access_token":"t","expires_in":18446744073709551615})", "t", 86400,
       "", TokenFault::kNone},
      {"invalid_client, description over lines", 401,
       R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided.\r\nTrace ID: 1\r\n"})",
       "", 0, "oauth2 token: invalid_client: AADSTS7000215: Invalid client secret provided.  Trace ID: 1  ",
       TokenFault::kRefused},
      {"error alone", 400, R"({"error":"invalid_grant"})", "", 0, "oauth2 token: invalid_grant",
       TokenFault::kRefused},
      {"an error beside a token", 200, R"({"access_token":"t","error":"x"})", "t", 0, "", TokenFault::kNone},
      {"a token with an error status", 400, R"({"access_token":"t"})", "", 0,
       "oauth2 token: HTTP status 400 from login.test", TokenFault::kRefused},
      {"not JSON", 502, "<html>bad gateway</html>", "", 0, "oauth2 token: HTTP status 502 from login.test",
       TokenFault::kUnavailable},
      {"no token", 200, R"({"token_type":"Bearer"})", "", 0,
       "oauth2 token: no access_token in the reply from login.test", TokenFault::kUnavailable},
      // Asking again later may help with these, not with a refusal.
      {"too many requests", 429, R"({"error":"temporarily_unavailable"})", "", 0,
       "oauth2 token: temporarily_unavailable", TokenFault::kUnavailable},
      {"service unavailable", 503, R"({"error":"temporarily_unavailable","error_description":"try later"})", "", 0,
       "oauth2 token: temporarily_unavailable: try later", TokenFault::kUnavailable},
      {"unauthorized_client", 400, R"({"error":"unauthorized_client"})", "", 0,
       "oauth2 token: unauthorized_client", TokenFault::kRefused},
      {"a redirect", 302, "", "", 0, "oauth2 token: HTTP status 302 from login.test", TokenFault::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host name turns up in the error text when the body has no error field to quote.
    Result<Token> t = ReadTokenReply(c.status, c.body, "login.test");
    if (c.token.empty()) {
      // Fatal, because error() is read next and is meant for a failed result.
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), c.error);
      EXPECT_EQ(t.error().token_fault(), c.fault);
      // An HTTP status is no SMTP reply: the mail layer must never read it as one.
      EXPECT_EQ(t.error().reply_code(), 0);
    } else {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_EQ(t->access_token, c.token);
      EXPECT_EQ(t->expires_in.count(), c.expires_in);
    }
  }
}

TEST(HttpsUrl, HttpsOrLoopbackOnly) {
  struct Case {
    std::string url;
    std::string error;  // empty: parses
    // Rows that expect an error put filler in this and the fields below. The loop goes on to the
    // next row before looking at them.
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"https://login.microsoftonline.com/tenant-1/oauth2/v2.0/token", "", true, "login.microsoftonline.com",
       "443", "/tenant-1/oauth2/v2.0/token"},
      {"https://oauth2.googleapis.com/token", "", true, "oauth2.googleapis.com", "443", "/token"},
      {"https://127.0.0.1:8443", "", true, "127.0.0.1", "8443", "/"},
      {"https://[::1]:8443/t?x=1#f", "", true, "::1", "8443", "/t?x=1"},
      {"http://localhost:8080/token", "", false, "localhost", "8080", "/token"},
      {"http://127.0.0.2/token", "", false, "127.0.0.2", "80", "/token"},
      {"http://[::1]/token", "", false, "::1", "80", "/token"},
      {"http://login.example/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://127.0.0.1.example/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      // Only what parses as a loopback address is one; the rest would go to
      // the resolver, which may name any machine.
      {"http://127.0.0.256/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://127.0.0.1.:8080/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://127.1/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://0177.0.0.1/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://127.0.0.01/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://localhost./token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://[::ffff:127.0.0.1]/token", "must be an https:// URL (http:// only to localhost)", false, "", "", ""},
      {"http://[0:0:0:0:0:0:0:1]:8080/token", "", false, "0:0:0:0:0:0:0:1", "8080", "/token"},
      {"http://127.255.255.254:8080", "", false, "127.255.255.254", "8080", "/"},
      {"https://[::1/token", "has an unclosed '[' in its host", false, "", "", ""},
      {"https://[::1]x/token", "has text after its host", false, "", "", ""},
      {"https://[[::1]/token", "has a bad host", false, "", "", ""},
      {"https://login.example:/token", "", true, "login.example", "443", "/token"},
      {"https://login.example:00/token", "has a bad port", false, "", "", ""},
      {"https://login.example:8a/token", "has a bad port", false, "", "", ""},
      {"ftp://login.example/token", "must be an https:// URL", false, "", "", ""},
      {"login.example/token", "must be an https:// URL", false, "", "", ""},
      {"https:///token", "has no host", false, "", "", ""},
      {"https://user:pw@login.example/", "must not hold user information", false, "", "", ""},
      {"https://login.example:0/", "has a bad port", false, "", "", ""},
      {"https://login.example:65536/", "has a bad port", false, "", "", ""},
      {"https://login.example/a b", "has blanks in its path", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<https::Url> u = https::ParseUrl(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// ---------------------------------------------------------------------------
// The cache

// Answers each Fetch after a short wait (so that callers pile up) with the
// next scripted outcome; counts the requests.
class FakeSource : public TokenSource {
 public:
  explicit FakeSource(std::deque<Result<Token>> outcomes) : outcomes_(std::move(outcomes)) {}

  asio::awaitable<Result<Token>> Fetch() override {
    // Counted before the wait, so a request shows as soon as it is made, even while its answer is
    // pending.
    requests.fetch_add(1);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // Locked after the wait and not across it: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine holding it while suspended would block other callers.
    std::lock_guard lock(mutex_);
    // A fetch too many gets an error with its own text, so it shows in the test's comparison
    // instead of popping an empty deque.
    if (outcomes_.empty()) co_return Error("oauth2 token: script ran out");
    Result<Token> next = std::move(outcomes_.front());
    outcomes_.pop_front();
    co_return next;
  }

  // Atomic because callers on several threads may fetch.
  std::atomic<int> requests{0};
  // Real time, not the fixture's clock. Tests that change it do so before the first Get.
  std::chrono::milliseconds delay{20};

 private:
  std::mutex mutex_;
  std::deque<Result<Token>> outcomes_;
};

Result<Token> Issued(std::string token, long expires_in) {
  Token t;
  t.access_token = std::move(token);
  t.expires_in = seconds(expires_in);
  return t;
}

// Indexed by the outcome's number, so RequestOutcome must stay within 0 to 2. The tests below read
// index 0 as tokens issued.
struct Counts : Observer {
  void TokenRequested(RequestOutcome o) override { seen[static_cast<int>(o)].fetch_add(1); }
  std::atomic<int> seen[3] = {0, 0, 0};
};

// A cache over a fake source, on a clock the test moves.
struct CacheFixture {
  explicit CacheFixture(std::deque<Result<Token>> outcomes, TokenCache::Options o = {}) {
    auto owned = std::make_unique<FakeSource>(std::move(outcomes));
    // Kept before the pointer is moved into the cache, so the tests can still read the request
    // count and change the delay. It is valid for as long as the cache keeps the source.
    source = owned.get();
    o.observer = &counts;
    // Captures `this`, and the observer points to a member, so a fixture must stay where it was
    // built.
    o.now = [this] { return TokenCache::Clock::time_point(now.load()); };
    cache = std::make_unique<TokenCache>(std::move(owned), o);
  }
  // Folds both results into one string. The "error: " prefix keeps a failure from passing for a
  // token in the comparisons.
  std::string Get() {
    Result<std::string> r = RunTask(cache->Get());
    return r.ok() ? *r : "error: " + r.error().text();
  }
  // Sets the clock to an absolute second and doesn't add to it, so At(1001) after At(1000) is one
  // second later.
  void At(long s) { now = TokenCache::Clock::duration(seconds(s)); }

  FakeSource* source;
  Counts counts;
  // Atomic because the cache may read the clock from several threads.
  std::atomic<TokenCache::Clock::duration> now{TokenCache::Clock::duration(seconds(1000))};
  // Declared last and so destroyed first, while the counts and the clock it uses still exist.
  std::unique_ptr<TokenCache> cache;
};

TEST(TokenCache, RefreshesAheadOfExpiry) {
  struct Case {
    const char* name;
    // 9223372037 seconds are more nanoseconds than a signed 64-bit count can hold. 9223372036
    // still fit, but adding them to the current time would overflow.
    long expires_in;
    // The expected margin is half the lifetime, at most 60 s: 3600 - 60 = 3540, 10 - 5 = 5, 300 -
    // 60 = 240 and 86400 - 60 = 86340.
    long fresh_until;  // seconds after the request: reused before, fetched again from then on
  } cases[] = {
      {"an hour: 60 s before", 3600, 3540},
      {"ten seconds: half of it", 10, 5},
      {"no lifetime: five minutes, 60 s before", 0, 240},
      // Lifetimes the clock's nanoseconds cannot hold, from a source that
      // did not clamp them: a day, never an overflow into the past.
      {"just below the overflow: a day", 9223372036, 86340},
      {"past the overflow: a day", 9223372037, 86340},
      {"the largest: a day", std::numeric_limits<long>::max(), 86340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheFixture f({Issued("one", c.expires_in), Issued("two", c.expires_in)});
    f.At(1000);
    EXPECT_EQ(f.Get(), "one");
    // Tests both sides of the limit. With an hour's lifetime, the token is reused at 4539 and
    // replaced at 4540.
    f.At(1000 + c.fresh_until - 1);
    EXPECT_EQ(f.Get(), "one");
    EXPECT_EQ(f.source->requests, 1);
    f.At(1000 + c.fresh_until);
    EXPECT_EQ(f.Get(), "two");
    EXPECT_EQ(f.source->requests, 2);
    EXPECT_EQ(f.counts.seen[0], 2);
  }
}

TEST(TokenCache, ConcurrentCallersOnSeveralThreadsShareOneRequest) {
  CacheFixture f({Issued("shared", 3600)});
  constexpr int kThreads = 3;
  constexpr int kCallers = 50;
  // Held by pointer because an io_context can be neither copied nor moved.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Sized up front, so the slots' addresses stay valid. Each caller writes to its own slot, which
  // needs no lock.
  std::vector<std::string> got(kCallers);
  for (int t = 0; t < kThreads; ++t) ios.push_back(std::make_unique<asio::io_context>());
  for (int i = 0; i < kCallers; ++i) {
    // The cache and the slot go in as arguments: a coroutine lambda's
    // captures die with the lambda, before the coroutine ends.
    auto call = [](TokenCache* cache, std::string* into) -> asio::awaitable<void> {
      Result<std::string> r = co_await cache->Get();
      *into = r.ok() ? *r : r.error().text();
    };
    // Callers are dealt out to the three contexts in turn. Nothing runs until the threads start,
    // so they all begin at nearly the same moment.
    asio::co_spawn(*ios[i % kThreads], call(f.cache.get(), &got[i]), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  for (std::thread& t : threads) t.join();
  // Callers that come after the fetch has ended take the stored token, so the count stays at one
  // however the threads are timed.
  EXPECT_EQ(f.source->requests, 1);
  EXPECT_THAT(got, ::testing::Each(std::string("shared")));
}

TEST(TokenCache, FailuresAreAskedAgainAtMostOnceASecond) {
  // One scripted outcome per second of the test. Had the second Get at 1000 asked again, it would
  // have returned the dial error too early.
  CacheFixture f({Error(TokenFault::kRefused, "oauth2 token: invalid_client"),
                  Error(TokenFault::kUnreachable, "oauth2 token: dial tcp x:443: refused"),
                  Issued("late", 3600)});
  f.At(1000);
  EXPECT_EQ(f.Get(), "error: oauth2 token: invalid_client");
  EXPECT_EQ(f.Get(), "error: oauth2 token: invalid_client");  // not asked again yet
  EXPECT_EQ(f.source->requests, 1);
  f.At(1001);
  EXPECT_EQ(f.Get(), "error: oauth2 token: dial tcp x:443: refused");
  EXPECT_EQ(f.source->requests, 2);
  f.At(1002);
  EXPECT_EQ(f.Get(), "late");
  // Three requests, three different outcomes: one token, one refusal and one endpoint that
  // couldn't be reached.
  EXPECT_EQ(f.counts.seen[0], 1);
  EXPECT_EQ(f.counts.seen[1], 1);
  EXPECT_EQ(f.counts.seen[2], 1);
}

TEST(TokenCache, AValidTokenOutlivesAFailedRefresh) {
  // With a lifetime of 100 s the margin is half of it, 50 s, so the token is due from 1050 and
  // expires at 1100.
  CacheFixture f({Issued("old", 100), Error("oauth2 token: timed out"), Error("oauth2 token: invalid_grant")});
  f.At(1000);
  EXPECT_EQ(f.Get(), "old");
  f.At(1060);  // due for refresh (less than 50 s left) but valid
  EXPECT_EQ(f.Get(), "old");
  EXPECT_EQ(f.Get(), "old");  // the failure is not a second old: not asked
  EXPECT_EQ(f.source->requests, 2);
  f.At(1100);  // expired
  // Once the old token has expired there is nothing left to fall back on, so the error of the
  // third request reaches the caller.
  EXPECT_EQ(f.Get(), "error: oauth2 token: invalid_grant");
  EXPECT_EQ(f.source->requests, 3);
}

const Error kRefusal(535, "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled");
// What the fixture's Get gives while fetches are held back: the mail server's own refusal, not an
// error of the token endpoint.
const std::string kRefused = "error: 535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled";

TEST(TokenCache, ARefusedTokenIsFetchedAgainOnce) {
  CacheFixture f({Issued("one", 3600), Issued("two", 3600)});
  f.At(1000);
  EXPECT_EQ(f.Get(), "one");
  // The caller names the token that was refused, which lets the cache tell a report about the
  // current token from a late one.
  f.cache->Refused("one", kRefusal);
  f.cache->Refused("one", kRefusal);  // a second caller that saw it refused
  // Shows that the second report was not taken for a refused replacement, which would have held
  // this fetch back.
  EXPECT_EQ(f.Get(), "two");
  f.cache->Refused("one", kRefusal);  // already replaced: kept
  EXPECT_EQ(f.Get(), "two");
  EXPECT_EQ(f.source->requests, 2);
}

// Each hold is probed one second before its end and at its end. t2 is refused at 1000 and held
// until 1005, and t3 is refused at 1005 and held for twice as long, until 1015.
TEST(TokenCache, RefusedReplacementsHoldFetchesBackForADoublingBackoff) {
  CacheFixture f({Issued("t1", 3600), Issued("t2", 3600), Issued("t3", 3600), Issued("t4", 3600),
                  Issued("t5", 3600), Issued("t6", 3600), Issued("t7", 3600)});
  f.At(1000);
  EXPECT_EQ(f.Get(), "t1");
  f.cache->Refused("t1", kRefusal);  // an old token refused: replaced at once
  EXPECT_EQ(f.Get(), "t2");
  f.cache->Refused("t2", kRefusal);  // its replacement too: 5 s without a fetch
  EXPECT_EQ(f.Get(), kRefused);
  f.At(1004);
  EXPECT_EQ(f.Get(), kRefused);
  EXPECT_EQ(f.source->requests, 2);
  f.At(1005);
  EXPECT_EQ(f.Get(), "t3");
  f.cache->Refused("t3", kRefusal);  // doubled: 10 s
  f.At(1014);
  EXPECT_EQ(f.Get(), kRefused);
  f.At(1015);
  EXPECT_EQ(f.Get(), "t4");
  EXPECT_EQ(f.source->requests, 4);

  // A token the server took ends it: the next refusal is replaced at once,
  // and the backoff starts again from 5 s.
  f.cache->Accepted();
  // The clock still stands at 1015. Without the Accepted before it, this refusal would have
  // started a hold of 20 s.
  f.cache->Refused("t4", kRefusal);
  EXPECT_EQ(f.Get(), "t5");
  f.cache->Refused("t5", kRefusal);
  // t5 was refused at 1015, so a backoff back at 5 s ends at 1020.
  f.At(1019);
  EXPECT_EQ(f.Get(), kRefused);
  f.At(1020);
  EXPECT_EQ(f.Get(), "t6");
  EXPECT_EQ(f.source->requests, 6);
}

TEST(TokenCache, TheBackoffStopsDoublingAtItsCap) {
  std::deque<Result<Token>> tokens;
  // Tokens "a" to "l", one letter each, so the letter tells how many fetches came before it.
  for (int i = 0; i < 12; ++i) tokens.push_back(Issued(std::string(1, static_cast<char>('a' + i)), 3600));
  CacheFixture f(std::move(tokens));
  long at = 1000;
  f.At(at);
  // Refusing the first token starts no hold: the loop's first Get fetches "b" at the same second.
  f.cache->Refused(f.Get(), kRefusal);
  long backoff = 0;
  for (int i = 1; i < 11; ++i) {
    const std::string token = f.Get();
    // Fatal, since a round builds on the time and token of the one before it.
    ASSERT_EQ(token, std::string(1, static_cast<char>('a' + i)));
    f.cache->Refused(token, kRefusal);
    // Works out the expected hold on its own: 5, 10, 20, 40, 80, 160, then 320 cut to 300. The cap
    // is reached at the seventh refusal and held for three more.
    backoff = backoff == 0 ? 5 : std::min(backoff * 2, 300L);
    f.At(at + backoff - 1);
    ASSERT_EQ(f.Get(), kRefused) << "refusal " << i;
    // Moves to the exact end of the hold, where the next round's Get must fetch the next letter.
    at += backoff;
    f.At(at);
  }
  EXPECT_EQ(backoff, 300);
}

TEST(TokenCache, CallersWaitingForARequestHaveADeadline) {
  TokenCache::Options o;
  // This limit runs in real time, like the source's delay of 1500 ms, because the fixture's clock
  // stands still during the test.
  o.wait_limit = std::chrono::milliseconds(100);
  CacheFixture f({Issued("slow", 3600)}, o);
  f.source->delay = std::chrono::milliseconds(1500);
  asio::io_context io;
  std::string first, second;
  TokenCache::Clock::duration waited{};
  auto call = [](TokenCache* cache, std::string* into,
                 TokenCache::Clock::duration* took) -> asio::awaitable<void> {
    const auto start = TokenCache::Clock::now();
    Result<std::string> r = co_await cache->Get();
    *into = r.ok() ? *r : r.error().text();
    // Measured on the real clock through TokenCache::Clock::now(), not on the fixture's `now`.
    if (took != nullptr) *took = TokenCache::Clock::now() - start;
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  // Spawned first on a context run by one thread, so this caller makes the request and the second
  // finds it under way.
  asio::co_spawn(io, call(f.cache.get(), &first, nullptr), rethrow);
  asio::co_spawn(io, call(f.cache.get(), &second, &waited), rethrow);
  io.run();
  // The caller that asked still gets the token; the one that waited gave up.
  EXPECT_EQ(first, "slow");
  EXPECT_EQ(second, "oauth2 token: timed out waiting for the token request");
  // Between the limit of 100 ms and the request's 1500 ms, with slack for a slow machine: it
  // proves the waiter left before the answer came.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(f.source->requests, 1);
  // A caller after the request has its token at once.
  EXPECT_EQ(f.Get(), "slow");
}

// ---------------------------------------------------------------------------
// The HTTP client

// Serves one HTTP exchange on a free loopback port: reads the head and the
// body (Content-Length), answers `reply`, closes.
class OneShotEndpoint {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens before the thread starts, so a
  // client may connect at once and waits in the queue until it is accepted.
  explicit OneShotEndpoint(std::string reply)
      : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket s(io_);
      // Blocks until a client connects. A test must therefore connect once to each endpoint it
      // makes, or the join would wait forever.
      acceptor_.accept(s);
      asio::streambuf buf;
      // Takes the errors of the reads and the write, such as a client that closed early. Thrown
      // out of the thread's function, they would end the whole test program.
      boost::system::error_code ec;
      // May read past the blank line, so the buffer can already hold part of the body. The split
      // below sorts the two.
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const std::size_t end = all.find("\r\n\r\n") + 4;
      head = all.substr(0, end);
      std::size_t length = 0;
      // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
      // The search is case-sensitive, and without a match the length stays 0.
      if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      body = all.substr(end);
      // Reads exactly the bytes still missing. Reading until the end of the stream would hang
      // while the client keeps the connection open for its reply.
      if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        asio::read(s, asio::buffer(rest), ec);
        body += rest;
      }
      asio::write(s, asio::buffer(reply_), ec);
    });
  }
  ~OneShotEndpoint() { Join(); }
  // May be called again: a test joins to read the request, and the destructor then finds nothing
  // left to join. Destroying a thread not yet joined would end the program.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }

  // Written by the thread without a lock, so read them after Join.
  std::string head, body;

 private:
  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Declared last, after the members its function uses.
  std::thread thread_;
};

TEST(HttpTokenSource, PostsTheFormAndReadsTheToken) {
  const std::string json = R"({"access_token":"tok-1","expires_in":3599,"token_type":"Bearer"})";
  OneShotEndpoint endpoint("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(json.size()) + "\r\n\r\n" + json);
  Result<https::Url> url = https::ParseUrl(endpoint.url("/tenant/oauth2/v2.0/token"));
  // Fatal, because the URL is dereferenced in the next statement.
  ASSERT_TRUE(url.ok());
  HttpTokenSource source(*url, Credentials{"app", "p+w", "s", ""});
  Result<Token> t = RunTask(source.Fetch());
  // Needed before head and body are read, since the endpoint's thread fills them.
  endpoint.Join();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->access_token, "tok-1");
  EXPECT_EQ(t->expires_in, seconds(3599));
  EXPECT_THAT(endpoint.head, ::testing::StartsWith("POST /tenant/oauth2/v2.0/token HTTP/1.1\r\n"));
  EXPECT_THAT(endpoint.head, HasSubstr("Content-Type: application/x-www-form-urlencoded\r\n"));
  // The "+" in the secret must arrive as %2B, as a bare one would be read as a blank. With no
  // refresh token the grant is client_credentials.
  EXPECT_EQ(endpoint.body, "grant_type=client_credentials&client_id=app&client_secret=p%2Bw&scope=s");
}

TEST(HttpTokenSource, NetworkFailuresNameTheEndpoint) {
  // A port nobody listens on: taken, then given back.
  std::string url;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Read while the acceptor is open. The end of the block closes it, and a connection to that
    // port is then refused.
    url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/token";
  }
  HttpTokenSource source(*https::ParseUrl(url), Credentials{"app", "secret-1", "", ""});
  Result<Token> t = RunTask(source.Fetch());
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().text(), ::testing::StartsWith("oauth2 token: dial tcp 127.0.0.1:"));
  EXPECT_THAT(t.error().text(), HasSubstr("connection refused"));
  // 0 keeps a network failure from being taken for a reply of the mail server.
  EXPECT_EQ(t.error().reply_code(), 0);
  EXPECT_EQ(t.error().token_fault(), TokenFault::kUnreachable);

  OneShotEndpoint silent("");  // answers nothing and closes
  HttpTokenSource cut(*https::ParseUrl(silent.url("/token")), Credentials{"app", "secret-1", "", ""});
  t = RunTask(cut.Fetch());
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().text(), ::testing::StartsWith("oauth2 token: request to 127.0.0.1: "));
  // The request held the secret, and error texts may end up in logs, so it must not be quoted
  // there.
  EXPECT_THAT(t.error().text(), ::testing::Not(HasSubstr("secret-1")));
  // A connection closed without an answer counts as unreachable, like a refused one, whereas an
  // answer with status 502 counts as unavailable.
  EXPECT_EQ(t.error().token_fault(), TokenFault::kUnreachable);
}

}  // namespace
}  // namespace platform::oauth2
