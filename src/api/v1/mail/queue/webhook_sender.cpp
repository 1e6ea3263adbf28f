/*
 * Posts outbox events to a webhook from one coroutine loop. Loop takes due events under a lease
 * and spawns a Try for each; Try signs and posts the body, sorts the reply into a result, and
 * tells the outbox through Tried when, if at all, the event is due again. Both run on the
 * io_context's single thread, so the counters in State need no lock, and `stopping` is the flag
 * that crosses threads. The coroutines hold State by shared pointer. Start comes first, then Join,
 * which the destructor also calls.
 */
#include "api/v1/mail/queue/webhook_sender.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "api/v1/mail/queue/times.h"
#include "platform/webhooks/signature.h"
#include "platform/https/client.h"
#include "platform/log/log.h"

namespace mail::queue {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;

struct WebhookSender::State {
  State(Outbox& o, Options op, WebhookObserver* ob) : outbox(o), options(std::move(op)), observer(ob) {}

  Outbox& outbox;
  const Options options;
  WebhookObserver* const observer;
  asio::io_context io{1};
  asio::steady_timer timer{io};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::size_t in_flight = 0;  // on the sender's thread only
  bool store_failed = false;  // the last call failed: its line is not repeated

  // Logs only the first of a run of failures; a successful Take in Loop clears the flag, so an
  // outage of many polls gives one line.
  void StoreFailure(const Error& error) {
    if (!store_failed) platform::log::Println("webhook outbox fail:", error.text());
    store_failed = true;
  }
};

namespace {

using State = WebhookSender::State;

asio::awaitable<void> Try(std::shared_ptr<State> s, Event event) {
  const WebhookSender::Options& o = s->options;
  // The header and the signature must carry the same second, so the clock is read once for both.
  const std::int64_t timestamp = NowMs() / 1000;
  platform::https::Request request;
  request.content_type = "application/json";
  request.headers = {{"webhook-id", event.id},
                     {"webhook-timestamp", std::to_string(timestamp)},
                     {"webhook-signature", platform::webhooks::WebhookSignature(o.key, event.id, timestamp, event.body)}};
  // The body may be moved only now, because the signature above is computed from it.
  request.body = std::move(event.body);
  Result<platform::https::Reply> reply = co_await platform::https::Post(o.url, request, o.limit);
  // 0 stands for no reply at all; it matches neither 2xx nor 410 and so takes the retry branch.
  const int status = reply.ok() ? reply->status : 0;
  const char* result = "retry";
  std::optional<std::int64_t> next;
  if (status >= 200 && status <= 299) {
    result = "delivered";
  } else if (status == 410) {
    result = "gone";
    platform::log::Printf("webhook: event {} refused for good (HTTP status 410)\n", event.id);
  } else {
    const std::string why = reply.ok() ? "HTTP status " + std::to_string(status) : reply.error().text();
    next = NextWebhookTry(o.rules, event.created, NowMs(), event.tries + 1);
    if (next) {
      // Adding 999 rounds the wait up to whole seconds: 1500 ms left is logged as 2 s.
      platform::log::Printf("webhook: event {} try {}: {}; again in {} s\n", event.id, event.tries + 1, why,
                            (*next - NowMs() + 999) / 1000);
    } else {
      result = "expired";
      platform::log::Printf("webhook: event {} given up after {} tries: {}\n", event.id, event.tries + 1, why);
    }
  }
  // `next` is empty for delivered, gone and expired alike; only a retry carries a time.
  Error error = co_await s->outbox.Tried(event.id, next);
  if (error.failed()) s->StoreFailure(error);
  if (s->observer) s->observer->WebhookTried(result);
}

asio::awaitable<void> Loop(std::shared_ptr<State> s) {
  const WebhookSender::Options& o = s->options;
  // A try's lease outlasts its time limit, so no event is on two tries at once.
  const std::int64_t lease = o.limit.count() * 3;
  while (!s->stopping.load()) {
    const std::int64_t now = NowMs();
    const std::size_t free = o.parallel - s->in_flight;
    if (free > 0) {
      Result<std::vector<Event>> events = co_await s->outbox.Take(now, now + lease, free);
      if (!events.ok()) {
        s->StoreFailure(events.error());
      } else {
        s->store_failed = false;
        for (Event& event : *events) {
          ++s->in_flight;
          // The handler runs whether Try returned or threw, so the slot is given back either way;
          // otherwise the drain at the end of Loop would never finish.
          asio::co_spawn(s->io, Try(s, std::move(event)), [s](std::exception_ptr e) {
            if (e) platform::log::Write("webhook: a try failed unexpectedly");
            --s->in_flight;
          });
        }
      }
    }
    if (s->observer) {
      Result<std::uint64_t> backlog = co_await s->outbox.Backlog();
      if (backlog.ok()) s->observer->WebhookBacklog(*backlog);
    }
    s->timer.expires_after(o.poll);
    // as_tuple turns a cancelled wait into a value instead of an exception, so Join's cancel leads
    // back to the `stopping` test and on to the drain.
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // Returning from Loop stops the io_context, which would abandon tries still on their way, so
  // they are waited for first.
  while (s->in_flight > 0) {
    s->timer.expires_after(std::chrono::milliseconds(50));
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

WebhookSender::WebhookSender(Outbox& outbox, Options options, WebhookObserver* observer)
    : state_(std::make_shared<State>(outbox, std::move(options), observer)) {}

WebhookSender::~WebhookSender() { Join(); }

// Loop is spawned before the thread starts, since run() returns at once when it has no work. Call
// it once: assigning over a running std::thread terminates the program.
void WebhookSender::Start() {
  std::shared_ptr<State> s = state_;
  asio::co_spawn(s->io, Loop(s), [s](std::exception_ptr e) {
    if (e) platform::log::Write("webhook: the sender failed unexpectedly");
    s->io.stop();
  });
  s->thread = std::thread([s] { s->io.run(); });
}

// Does nothing if never started or already joined. The flag is set before the cancel is posted, so
// the woken loop sees it; the cancel is posted because the timer belongs to the sender's thread.
void WebhookSender::Join() {
  if (!state_->thread.joinable()) return;
  state_->stopping.store(true);
  asio::post(state_->io, [s = state_.get()] { s->timer.cancel(); });
  state_->thread.join();
}

}  // namespace mail::queue
