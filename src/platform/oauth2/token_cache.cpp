#include "platform/oauth2/token_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace platform::oauth2 {

namespace asio = boost::asio;

// Lives in the waiting task's frame; the timer, on the waiter's executor,
// is cancelled there to wake it. The waiter may stop at its deadline while
// such a cancel is on its way, so the cancel holds the timer too.
struct TokenCache::Waiter {
  asio::any_io_executor executor;
  std::shared_ptr<asio::steady_timer> timer;
  std::optional<Result<std::string>> outcome;
};

TokenCache::TokenCache(std::unique_ptr<TokenSource> source, Options options)
    : source_(std::move(source)), options_(std::move(options)) {}

TokenCache::~TokenCache() = default;

asio::awaitable<Result<std::string>> TokenCache::Get() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The wait runs on the real clock: options_.now is for the token's times.
  auto timer = std::make_shared<asio::steady_timer>(executor, options_.wait_limit);
  Waiter waiter{executor, timer, std::nullopt};
  // Decided under the lock, returned outside it: no co_return leaves a
  // scope that holds a lock (GCC 12 may destroy such a guard twice).
  enum class Next { kAnswer, kWait, kFetch } next = Next::kAnswer;
  std::optional<Result<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = options_.now();
    const bool valid = !token_.empty() && now < expires_at_;
    if (!token_.empty() && now < refresh_at_) {
      answer.emplace(token_);
    } else if (now < refused_until_) {
      answer.emplace(refusal_);
    } else if (fetching_) {
      if (valid) {
        answer.emplace(token_);
      } else {
        waiters_.push_back(&waiter);
        next = Next::kWait;
      }
    } else if (now < retry_at_) {
      answer.emplace(valid ? Result<std::string>(token_) : Result<std::string>(last_failure_));
    } else {
      fetching_ = true;
      next = Next::kFetch;
    }
  }
  if (next == Next::kAnswer) co_return std::move(*answer);
  if (next == Next::kFetch) co_return co_await Fetch();

  // Should this task be destroyed while it waits (its io_context goes
  // away), it leaves the list.
  struct Queued {
    TokenCache* cache;
    Waiter* waiter;
    ~Queued() {
      std::lock_guard lock(cache->mutex_);
      std::vector<Waiter*>& w = cache->waiters_;
      w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
    }
  } queued{this, &waiter};
  for (;;) {
    auto [cancelled] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (Settle(waiter, !cancelled)) break;
  }
  co_return std::move(*waiter.outcome);
}

bool TokenCache::Settle(Waiter& waiter, bool deadline) {
  std::lock_guard lock(mutex_);
  if (waiter.outcome) return true;
  if (!deadline) return false;
  // Off the list under the same lock that Finish takes, so no outcome (nor
  // a cancel) comes for it after this.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &waiter), waiters_.end());
  waiter.outcome.emplace(Error(TokenFault::kUnreachable, "oauth2 token: timed out waiting for the token request"));
  return true;
}

asio::awaitable<Result<std::string>> TokenCache::Fetch() {
  // Should this task be destroyed before the source answers, the callers
  // waiting for it are not left waiting, and a later Get asks again.
  struct Flight {
    TokenCache* cache;
    bool done = false;
    ~Flight() {
      if (done) return;
      std::lock_guard lock(cache->mutex_);
      cache->Finish(Error(TokenFault::kUnreachable, "oauth2 token: the request was abandoned"));
    }
  } flight{this};

  const Clock::time_point sent = options_.now();
  Result<Token> got = co_await source_->Fetch();
  if (options_.observer != nullptr) {
    const TokenFault fault = got.ok() ? TokenFault::kNone : got.error().token_fault();
    const bool answered = fault == TokenFault::kRefused || fault == TokenFault::kUnavailable;
    options_.observer->TokenRequested(got.ok()   ? RequestOutcome::kIssued
                                      : answered ? RequestOutcome::kRefused
                                                 : RequestOutcome::kFailed);
  }

  std::optional<Result<std::string>> outcome;
  {
    std::lock_guard lock(mutex_);
    flight.done = true;
    if (got.ok()) {
      // The lifetime counts from the request, so the token is never thought
      // to live longer than the endpoint meant; it is clamped before it
      // meets the clock, whatever the source read.
      const Clock::duration lifetime = got->expires_in.count() > 0
                                           ? Clock::duration(std::min(got->expires_in, kMaxLifetime))
                                           : options_.default_lifetime;
      token_ = std::move(got->access_token);
      expires_at_ = sent + lifetime;
      refresh_at_ = expires_at_ - std::min<Clock::duration>(std::chrono::seconds(60), lifetime / 2);
      last_failure_ = Error();
      retry_at_ = Clock::time_point();
      outcome.emplace(token_);
    } else {
      last_failure_ = got.error();
      retry_at_ = options_.now() + options_.retry_after;
      const bool valid = !token_.empty() && options_.now() < expires_at_;
      outcome.emplace(valid ? Result<std::string>(token_) : Result<std::string>(last_failure_));
    }
    Finish(*outcome);
  }
  co_return std::move(*outcome);
}

void TokenCache::Finish(Result<std::string> outcome) {
  fetching_ = false;
  for (Waiter* w : waiters_) {
    w->outcome = outcome;
    asio::post(w->executor, [timer = w->timer] { timer->cancel(); });
  }
  waiters_.clear();
}

void TokenCache::Refused(std::string_view token, const Error& refusal) {
  std::lock_guard lock(mutex_);
  if (token_.empty() || token_ != token) return;
  token_.clear();
  if (replacing_) {
    backoff_ = backoff_ == Clock::duration::zero()
                   ? options_.refusal_backoff
                   : std::min<Clock::duration>(backoff_ * 2, options_.max_refusal_backoff);
    refused_until_ = options_.now() + backoff_;
    refusal_ = refusal;
  }
  replacing_ = true;
}

void TokenCache::Accepted() {
  std::lock_guard lock(mutex_);
  replacing_ = false;
  backoff_ = Clock::duration::zero();
  refused_until_ = Clock::time_point();
}

}  // namespace platform::oauth2
