// TokenCache: the access token of one account, kept in memory, shared by
// every thread, and fetched from its TokenSource only when needed.
//
// Get hands out the kept token while it is fresh. A token is fresh until
// less than 60 s or half its lifetime remains, whichever is shorter; a
// token whose endpoint named no lifetime lives 5 minutes. When it is not
// fresh, one request goes to the source (single flight): every caller
// that comes meanwhile, on any thread, waits for that request's outcome,
// except while the old token is still valid, which such callers get at
// once. A caller waits at most `wait_limit` (10 s, a request's own limit),
// then fails with "oauth2 token: timed out waiting for the token request",
// whatever becomes of the request. A failed request is not repeated for
// `retry_after` (1 s): callers meanwhile get its failure (or the old token
// while it is valid), so an endpoint that fails is asked at most once a
// second.
//
// Refused tells the cache that a server refused `token` with `refusal`: if
// it is the one kept, it is dropped, so the next Get fetches a new one
// (once, for every caller that saw it refused). When that new token is
// refused as well, before any server took a token, asking the endpoint
// again would only bring another the server refuses, and at volume trip
// the endpoint's own throttling: for a backoff (5 s, doubling with each
// such refusal up to 5 minutes) Get fetches nothing and answers with
// `refusal` itself, the server's reply. Accepted tells the cache that a
// server took a token, which ends the backoff and its doubling.
//
// Each request's outcome goes to the Observer, if any: issued (a token),
// refused (the endpoint answered with an error), failed (no answer).
//
// Get may be called from any thread running an io_context, concurrently;
// the source's request runs on the executor of the caller that started it.
// The cache must outlive every Get.
#ifndef MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_CACHE_H_
#define MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_CACHE_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/oauth2/token_source.h"

namespace platform::oauth2 {

enum class RequestOutcome { kIssued, kRefused, kFailed };

// Called from any thread, concurrently; must be cheap.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void TokenRequested(RequestOutcome outcome) = 0;
};

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Observer* observer = nullptr;  // not owned; must outlive the cache
    Clock::duration retry_after = std::chrono::seconds(1);
    Clock::duration default_lifetime = std::chrono::minutes(5);
    Clock::duration wait_limit = std::chrono::seconds(10);
    Clock::duration refusal_backoff = std::chrono::seconds(5);
    Clock::duration max_refusal_backoff = std::chrono::minutes(5);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // tests set the time
  };

  TokenCache(std::unique_ptr<TokenSource> source, Options options);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;
  ~TokenCache();

  boost::asio::awaitable<Result<std::string>> Get();
  void Refused(std::string_view token, const Error& refusal);
  void Accepted();

  struct Waiter;  // a caller waiting for the request in flight

 private:
  boost::asio::awaitable<Result<std::string>> Fetch();
  void Finish(Result<std::string> outcome);  // with mutex_ held: hands it to every waiter
  // Whether `waiter`, woken, is done: it has its outcome, or its deadline
  // came, when it leaves the list with a failure.
  bool Settle(Waiter& waiter, bool deadline);

  const std::unique_ptr<TokenSource> source_;
  const Options options_;
  std::mutex mutex_;
  std::string token_;  // empty: none
  Clock::time_point refresh_at_;
  Clock::time_point expires_at_;
  bool fetching_ = false;
  Error last_failure_;
  Clock::time_point retry_at_;
  // A server refused a token, and none has been taken since: the kept
  // token (or the next) is a replacement.
  bool replacing_ = false;
  Clock::duration backoff_{0};  // zero: none
  Clock::time_point refused_until_;
  Error refusal_;
  std::vector<Waiter*> waiters_;
};

}  // namespace platform::oauth2

#endif  // MAILNOTIFY_PLATFORM_OAUTH2_TOKEN_CACHE_H_
