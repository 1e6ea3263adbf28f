/*
 * Runs the delivery loop of the mail queue. After Recover, each round of Loop renews leases,
 * purges and counts when those are due, claims as many mails as there are free slots and spawns an
 * Attempt for each. Attempt sends through the Sender, lets Judged turn the result into an Outcome
 * and stores it with Finish; its completion handler frees the slot and pokes the loop to claim
 * again. The bookkeeping in State is touched on the worker's thread alone, so calls from other
 * threads set the atomic flag or post to the io_context.
 */
#include "api/v1/mail/queue/worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "api/v1/mail/delivery/retry_rules.h"
#include "api/v1/mail/queue/times.h"
#include "platform/log/log.h"

namespace mail::queue {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;

struct Worker::State {
  State(Store& st, Sender& se, Options o, Observer* ob)
      : store(st), sender(se), options(std::move(o)), observer(ob) {}

  Store& store;
  Sender& sender;
  const Options options;
  Observer* const observer;
  asio::io_context io{1};
  asio::steady_timer timer{io};
  std::atomic<bool> stopping{false};
  std::thread thread;
  // On the worker's thread only:
  std::size_t in_flight = 0;
  std::set<std::string> sending;  // the ids on their way, whose leases are renewed
  // Remembers a poke that came while the loop was busy: cancelling a timer affects only a wait
  // already pending, so without the flag such a wake would be lost until the next poll.
  bool woken = false;
  bool store_failed = false;  // the last call failed: its line is not repeated

  void Poke() {
    woken = true;
    timer.cancel();
  }

  // The observer hears of each failure, the log only of the first in a run; a successful Claim
  // ends the run.
  void StoreFailure(const Error& error) {
    if (observer) observer->StoreFailed();
    if (!store_failed) platform::log::Println("queue store fail:", error.text());
    store_failed = true;
  }
};

namespace {

using State = Worker::State;

double Jitter() {
  std::random_device random;
  return std::uniform_real_distribution<double>(0.8, 1.2)(random);
}

// What one attempt's delivery makes of the mail.
Outcome Judged(const State& s, const ClaimedMail& mail, const Delivery& d, std::int64_t now) {
  // Success is settled first, so Judge is asked only about failed deliveries.
  if (d.error.ok()) return Outcome{kSent, d.reply.code, d.reply.text, 0};
  // `attempts` leaves out the one just made: with 2 on record this is the third, and a final
  // failure says "gave up after 3 attempts".
  const std::uint32_t n = mail.attempts + 1;
  const int code = d.error.reply_code();
  switch (Judge(d)) {
    case Verdict::kMaybeDelivered:
      return Outcome{kInDoubt, code, "error: " + d.error.text(), 0};
    case Verdict::kRetry:
      // No next time means the mail is given up. The seconds in that text run from `due` and are
      // cut down: 90500 ms reads as 90 s.
      if (std::optional<std::int64_t> next = NextAttempt(s.options.backoff, mail.due, now, n, Jitter())) {
        return Outcome{kDeferred, code, "error: " + d.error.text(), *next};
      }
      return Outcome{kFailed, code,
                     fmt::format("error: gave up after {} attempts in {} s: {}", n,
                                 (now - mail.due) / 1000, d.error.text()),
                     0};
    case Verdict::kFinal: break;
  }
  return Outcome{kFailed, code, "error: " + d.error.text(), 0};
}

asio::awaitable<void> Attempt(std::shared_ptr<State> s, ClaimedMail mail) {
  const std::string id = mail.id;
  State* state = s.get();
  // A coroutine lambda reads its captures from the lambda object, so `mark` must outlive each call
  // of it. It is a local of this frame and Send is awaited here, which also keeps the raw `state`
  // valid through `s`.
  const platform::smtp::BeforeEnd mark = [state, id]() -> asio::awaitable<Error> {
    Error e = co_await state->store.MarkEndSent(id, NowMs());
    co_return e.Wrap("queue store: ");
  };
  Delivery delivery = co_await s->sender.Send(mail, mark);
  const std::int64_t now = NowMs();
  Outcome outcome = Judged(*s, mail, delivery, now);
  if (outcome.status != kSent) {
    platform::log::Printf("queue: mail {} {}: {}\n", id, outcome.status, outcome.text);
  }
  // Copied because `outcome` is moved into Finish, while the observer needs the status afterwards.
  const std::string status = outcome.status;
  Error error = co_await s->store.Finish(id, std::move(outcome), now);
  // The mail stays `sending` under its lease: once that lapses it is
  // settled as a dead process's would be.
  if (error.failed()) s->StoreFailure(error);
  if (s->observer) s->observer->Attempted(status);
}

// Every third of a lease the mails on their way get a new one, so that two
// renewals may fail before a claim lapses.
asio::awaitable<void> RenewLeases(std::shared_ptr<State> s, std::int64_t& last) {
  const std::int64_t now = NowMs();
  const std::int64_t lease = s->options.lease.count();
  // With the default lease of 300000 ms a renewal falls due after 100000 ms. `last` is set before
  // the call, so a failed renewal is not repeated until another third has passed.
  if (s->sending.empty() || now - last < lease / 3) co_return;
  last = now;
  // A copy, because attempts that end during the await erase their ids from `sending`.
  std::vector<std::string> ids(s->sending.begin(), s->sending.end());
  Error renewed = co_await s->store.Renew(std::move(ids), now + lease);
  if (renewed.failed()) s->StoreFailure(renewed);
}

asio::awaitable<void> Loop(std::shared_ptr<State> s) {
  const Worker::Options& o = s->options;
  Result<Store::Recovered> recovered = co_await s->store.Recover(NowMs());
  if (!recovered.ok()) {
    s->StoreFailure(recovered.error());
  } else if (recovered->requeued + recovered->in_doubt > 0) {
    platform::log::Printf("queue: after the last stop {} mails back in the queue, {} in doubt\n",
                          recovered->requeued, recovered->in_doubt);
  }
  // Zero lies so far before the present clock that the first round purges and counts straight
  // away.
  std::int64_t last_purge = 0;
  std::int64_t last_count = 0;
  std::int64_t last_renewal = NowMs();
  while (!s->stopping.load()) {
    const std::int64_t now = NowMs();
    co_await RenewLeases(s, last_renewal);
    if (now - last_purge >= 60000) {
      last_purge = now;
      Error purged = co_await s->store.Purge(now - o.keep.count());
      if (purged.failed()) s->StoreFailure(purged);
    }
    if (s->observer && now - last_count >= o.count_every.count()) {
      last_count = now;
      Result<Store::Counts> counts = co_await s->store.Count(now);
      if (counts.ok()) s->observer->Counted(*counts, now);
    }
    // With 64 slots and 60 in use, 4 mails are asked for. If all 4 come, the loop goes round
    // again, finds no slot free unless an attempt has ended, and so waits rather than spins.
    const std::size_t free = o.parallel - s->in_flight;
    if (free > 0) {
      Result<std::vector<ClaimedMail>> claimed = co_await s->store.Claim(now, now + o.lease.count(), free);
      if (!claimed.ok()) {
        s->StoreFailure(claimed.error());
      } else {
        s->store_failed = false;
        for (ClaimedMail& mail : *claimed) {
          ++s->in_flight;
          s->sending.insert(mail.id);
          // The mail is copied, not moved: the handler's capture reads mail.id in the same call,
          // and the order in which arguments are evaluated is not fixed. The id is held by value
          // since the claimed batch is gone by then.
          asio::co_spawn(s->io, Attempt(s, mail), [s, id = mail.id](std::exception_ptr e) {
            if (e) platform::log::Write("queue: a delivery failed unexpectedly");
            --s->in_flight;
            s->sending.erase(id);
            s->Poke();
          });
        }
        // A full batch: more may be due at once.
        if (claimed->size() == free) continue;
      }
    }
    // A poke arrived during the awaits above, so go round again instead of sleeping through a
    // poll.
    if (s->woken) {
      s->woken = false;
      continue;
    }
    s->timer.expires_after(o.poll);
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The next round looks for mails anyway, so a poke that ended this wait is used up here.
    s->woken = false;
  }
  // Leases are still renewed while draining; a slow delivery could otherwise outlive its claim.
  while (s->in_flight > 0) {
    co_await RenewLeases(s, last_renewal);
    s->timer.expires_after(o.poll);
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

Worker::Worker(Store& store, Sender& sender, Options options, Observer* observer)
    : state_(std::make_shared<State>(store, sender, std::move(options), observer)) {}

Worker::~Worker() { Join(); }

void Worker::Start() {
  std::shared_ptr<State> s = state_;
  asio::co_spawn(s->io, Loop(s), [s](std::exception_ptr e) {
    if (e) platform::log::Write("queue: the worker failed unexpectedly");
    // Idle pooled sessions and their keepers go with the io_context.
    s->io.stop();
  });
  s->thread = std::thread([s] { s->io.run(); });
}

void Worker::Wake() {
  // Posted, so that `woken` and the timer are touched on the worker's thread only.
  asio::post(state_->io, [s = state_.get()] { s->Poke(); });
}

// The flag goes first, so the poked loop finds it set. Attempts already running are left to
// finish.
void Worker::StopClaiming() {
  state_->stopping.store(true);
  Wake();
}

// Does nothing when never started or already joined. It must not be called on the worker's own
// thread, which cannot join itself.
void Worker::Join() {
  if (!state_->thread.joinable()) return;
  StopClaiming();
  state_->thread.join();
}

}  // namespace mail::queue
