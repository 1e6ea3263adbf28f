// Metrics: the service's counters, and their Prometheus text exposition.
//
// One Metrics object watches the HTTP server (as its ServerObserver) and the
// mail layer (as its mail::Observer), and at scrape time turns what it has
// counted, together with the process's own readings from /proc/self, into
// metric families for prometheus-cpp's text serializer:
//
//   mailnotify_http_requests_total{code}       counter  requests answered, by status
//   mailnotify_http_requests_unanswered_total  counter  requests that got no reply
//   mailnotify_http_requests_in_progress       gauge    requests being handled
//   mailnotify_mails_total{outcome}            counter  sent, invalid_address, refused, failed
//   mailnotify_smtp_delivery_seconds{port}     histogram  SMTP delivery time, "25" or "465"
//   mailnotify_oauth2_token_requests_total{outcome}  counter  issued, refused, failed;
//                                              only with mail.oauth2
//   mailnotify_mail_retries_total              counter  retries of mails (mail.retry)
//   mailnotify_idempotency_replays_total       counter  keyed requests answered with their stored reply
//   mailnotify_idempotency_conflicts_total{reason}  counter  409 in_flight, 422 other_body
//   mailnotify_idempotency_unreachable_total   counter  503: the key store could not be reached
//   mailnotify_redis_errors_total{use}         counter  failed calls and error replies
//   mailnotify_redis_round_trip_seconds{use}   histogram  a command's round trip
//   mailnotify_redis_up{use}                   gauge    1 when the last call reached the server
//   mailnotify_queue_mails{status}             gauge    queued mails by status (every status)
//   mailnotify_queue_oldest_due_seconds        gauge    how long the oldest due mail has waited
//   mailnotify_queue_attempts_total{status}    counter  delivery attempts by the status they led to
//   mailnotify_queue_store_errors_total        counter  store calls of the worker that failed
//   mailnotify_queue_store_round_trip_seconds  histogram  a store commit's round trip
//   mailnotify_queue_webhook_backlog           gauge    webhook events waiting (with a webhook)
//   mailnotify_queue_webhook_tries_total{result}  counter  webhook tries: delivered, gone, retry, expired
//   mailnotify_build_info{version}             gauge    always 1
//   mailnotify_heap_in_use_bytes               gauge    malloc's bytes in use; only
//                                              under glibc's malloc
//   process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_start_time_seconds,
//   process_cpu_seconds_total                  the standard process metrics
//
// Updates are called on every serving thread at once and sit on the path of
// every request, so they touch no lock and no shared cache line: each CPU
// counts into a slot of its own with relaxed atomic additions, and a scrape
// adds the slots up. A scrape may therefore see an update on one CPU and
// not yet a later one on another; once the updates stop, it sees them all.
// The idempotency families appear once WatchIdempotency has been called,
// those of a Redis use ("idempotency", "rate") once its RedisObserver has
// been asked for, the queue's once its QueueObserver has been: without
// those features the exposition is as before.
// Every method is thread-safe.
#ifndef MAILNOTIFY_API_METRICS_METRICS_H_
#define MAILNOTIFY_API_METRICS_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/v1/mail/delivery/observer.h"
#include "api/v1/mail/queue/webhook_sender.h"
#include "api/v1/mail/queue/worker.h"
#include "platform/http/server.h"
#include "platform/oauth2/token_cache.h"
#include "platform/redis/client.h"

namespace api {

// The Content-Type of Exposition's text.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics final : public platform::http::ServerObserver,
                      public mail::Observer,
                      public platform::oauth2::Observer,
                      public prometheus::Collectable {
 public:
  // `version` is the build's, reported by mailnotify_build_info; `oauth2`:
  // the token requests are reported (the service fetches tokens).
  explicit Metrics(std::string version, bool oauth2 = false);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // platform::http::ServerObserver. A status outside 100 to 599, and 0,
  // counts as unanswered.
  void RequestStarted() override;
  void RequestDone(int status) override;

  // mail::Observer. A port other than 25 and 465 is counted as "other".
  void MailDone(mail::Outcome outcome) override;
  void SmtpDelivery(int port, std::chrono::steady_clock::duration time) override;
  void MailRetried() override;
  void KeyedRequest(mail::KeyOutcome outcome) override;

  // The idempotency families are shown.
  void WatchIdempotency();
  // What a Redis client of `use` tells the metrics; lives as long as this.
  enum class RedisUse { kIdempotency, kRate };
  platform::redis::Observer* RedisObserver(RedisUse use);

  // What the queue's worker tells the metrics, and each store commit's
  // round trip; both live as long as this. QueueObserver is asked for
  // before the queue's threads start.
  mail::queue::Observer* QueueObserver();
  void QueueStoreRoundTrip(std::chrono::steady_clock::duration time);
  // What the queue's webhook sender tells the metrics; lives as long as
  // this. Asked for before the sender starts.
  mail::queue::WebhookObserver* WebhookObserver();

  // platform::oauth2::Observer. Token requests are rare (about one an hour
  // per account): one shared counter each is enough.
  void TokenRequested(platform::oauth2::RequestOutcome outcome) override;

  // prometheus::Collectable: every family above, in that order; a request
  // status appears once a request has had it, every mail outcome and both
  // SMTP ports always.
  std::vector<prometheus::MetricFamily> Collect() const override;

  // Collect() in the Prometheus text format, version 0.0.4.
  std::string Exposition() const;

 private:
  struct Slot;
  Slot& Local();
  class RedisWatch;
  class QueueWatch;
  class WebhookWatch;

  const std::string version_;
  const bool oauth2_;
  std::array<std::atomic<std::uint64_t>, 3> token_requests_{};  // by RequestOutcome
  const std::size_t mask_;  // slots - 1; the number of slots is a power of two
  std::unique_ptr<Slot[]> slots_;
  std::atomic<bool> idempotency_{false};
  std::unique_ptr<RedisWatch> redis_[2];
  std::unique_ptr<QueueWatch> queue_;
  std::unique_ptr<WebhookWatch> webhook_;
};

}  // namespace api

#endif  // MAILNOTIFY_API_METRICS_METRICS_H_
