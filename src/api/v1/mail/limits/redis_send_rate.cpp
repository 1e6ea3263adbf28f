/*
 * Gives out starts by pairing a local queue per account with a counting script on the Redis
 * server. Take is the loop: it calls Arrive once, then does what each Step says, either running
 * the script and passing the reply to Answered, or sleeping and calling Look. Next decides for all
 * three from the account's queue, pause and next_ask. mutex_ guards that state and is held only
 * inside these steps, not across a co_await, so other mails can go on while Redis answers.
 */
#include "api/v1/mail/limits/redis_send_rate.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>


namespace mail {
namespace {

constexpr std::string_view kPrefix = "mailnotify:rate:";
constexpr std::chrono::milliseconds kUnreachableWait{250};

// KEYS[1] the account's starts; ARGV mails, window ms, a member unique to
// this start. 0: the start is counted; N > 0: no room for N ms more.
const platform::redis::Script kTake(R"lua(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local window = tonumber(ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', string.format('%.0f', now - window))
if redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[1]) then
  redis.call('ZADD', KEYS[1], string.format('%.0f', now), ARGV[3])
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 0
end
local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
return math.max(1, tonumber(oldest[2]) + window - now)
)lua");

}  // namespace

// The mail count is raised to 1 because with 0 the script would find no room even in an empty set
// and have no oldest start to compute the wait from.
RedisSendRate::RedisSendRate(std::shared_ptr<platform::redis::Client> client, Options options)
    : client_(std::move(client)),
      options_(options),
      mails_(std::to_string(std::max<std::size_t>(options.mails, 1))),
      window_(std::to_string(options.window.count())),
      accounts_(options.window, std::max<std::size_t>(options.max_accounts, 1)) {}

RedisSendRate::Step RedisSendRate::Next(Account& a, const TurnQueue::Waiter& w,
                                        Clock::time_point deadline, bool asked,
                                        Clock::time_point now) {
  Turns& t = a.state;
  Step step;
  const bool first = t.queue.First(&w);
  // A mail asks at least once, even with no time to wait.
  if (first && now >= t.paused_until && now >= t.next_ask && (!asked || now < deadline)) {
    step.what = Step::What::kAsk;
    return step;
  }
  if (now >= deadline) {
    t.queue.Leave(&w);
    // The last failure is kept per account, so a mail that never asked can report it too.
    step.error = t.last.failed() ? t.last : NoTurnWithin(options_.max_wait);
    return step;
  }
  step.what = Step::What::kWait;
  // With 300 ms until next_ask and 200 ms until the deadline, the first sleeps 200 ms, looks again
  // and fails. The others can sleep to their deadline because they are woken on reaching the
  // front.
  step.until = first ? std::min(std::max(t.paused_until, t.next_ask), deadline) : deadline;
  return step;
}

RedisSendRate::Step RedisSendRate::Arrive(const std::string& key,
                                          const std::shared_ptr<TurnQueue::Waiter>& w,
                                          Clock::time_point deadline, Account*& account) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  accounts_.Forget(now);
  account = accounts_.Find(key, now);
  if (account == nullptr) {
    Step step;
    step.error = accounts_.Full();
    return step;
  }
  // Find does not refresh an entry it already had, so the arrival is marked as a use here.
  accounts_.Used(*account, now);
  account->state.queue.Push(w);
  return Next(*account, *w, deadline, false, now);
}

RedisSendRate::Step RedisSendRate::Look(Account& a, const TurnQueue::Waiter& w,
                                        Clock::time_point deadline, bool asked) {
  std::lock_guard lock(mutex_);
  return Next(a, w, deadline, asked, Clock::now());
}

RedisSendRate::Step RedisSendRate::Answered(Account& a, const TurnQueue::Waiter& w,
                                            Clock::time_point deadline,
                                            const platform::Result<platform::redis::Reply>& reply) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  Turns& t = a.state;
  if (reply.ok() && reply->type == platform::redis::Reply::Type::kInteger) {
    // An integer shows that Redis answers again, so a later timeout reports no turn instead of an
    // old failure.
    t.last = platform::Error();
    if (reply->integer == 0) {
      t.queue.Leave(&w);  // it led the queue: the next asks at once
      accounts_.Used(a, now);
      return Step();
    }
    // With 2 mails per 1000 ms and starts at 5000 and 5400, an ask at 5700 is answered 300: the
    // next ask waits until the start at 5000 leaves the window.
    t.next_ask = now + std::chrono::milliseconds(reply->integer);
  } else {
    t.last = reply.ok() ? platform::Error(reply->is_error() ? reply->str : "unexpected reply from redis")
                        : reply.error();
    t.next_ask = now + kUnreachableWait;
  }
  return Next(a, w, deadline, true, now);
}

void RedisSendRate::Pause(const std::string& account, Clock::time_point until) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  accounts_.Forget(now);
  if (Account* a = accounts_.Find(account, now)) {
    a->state.paused_until = std::max(a->state.paused_until, until);
  }
}

boost::asio::awaitable<platform::Error> RedisSendRate::Take(std::string account,
                                                            Clock::time_point deadline) {
  namespace asio = boost::asio;
  auto waiter = std::make_shared<TurnQueue::Waiter>(co_await asio::this_coro::executor);
  Account* entry = nullptr;
  Step step = Arrive(account, waiter, deadline, entry);
  if (entry == nullptr) co_return step.error;
  // A waited-for account is never forgotten, so `entry` stays valid.
  QueuedTurn queued(mutex_, entry->state.queue, waiter.get());
  const std::string key = std::string(kPrefix) + account;
  bool asked = false;
  while (step.what != Step::What::kDone) {
    if (step.what == Step::What::kAsk) {
      std::vector<std::string> keys = {key};
      // A fresh member for each ask makes two starts in the same millisecond count as two.
      std::vector<std::string> args = {mails_, window_, members_.Next()};
      platform::Result<platform::redis::Reply> reply =
          co_await client_->Eval(kTake, std::move(keys), std::move(args));
      asked = true;
      step = Answered(*entry, *waiter, deadline, reply);
    } else {
      co_await Sleep(*waiter, step.until);
      step = Look(*entry, *waiter, deadline, asked);
    }
  }
  // Answered or Next has already taken the waiter out, and the account may be forgotten from then
  // on, so the guard must not touch its queue.
  queued.Done();
  co_return step.error;
}

}  // namespace mail
