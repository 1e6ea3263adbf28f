/*
 * Counts what the service does and turns the counts into Prometheus metric families on demand.
 * Request and mail events are relaxed atomic additions to the slot of the current processor, while
 * Redis, queue and webhook events go to watch objects that their observer getters create on first
 * use. Collect adds the slots up, reads the watches and the process statistics, and Exposition
 * serializes the result as text. No snapshot is taken across counters, so a scrape during traffic
 * may show related figures slightly out of step.
 */
#include "api/metrics/metrics.h"

#include <sched.h>

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "api/metrics/process.h"

namespace api {
namespace {

using Counter = std::atomic<std::uint64_t>;
// No reader concludes anything about other data from one of these values, so atomicity is enough
// and no ordering between counters is paid for.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Bounds of the status codes counted one by one. Slot::requests holds a counter for each, 599 -
// 100 + 1 = 500 of them, indexed by status - kMinStatus.
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 599;

// Same order as kOutcomeNames and as the indices OutcomeIndex returns. Collect pairs counters and
// names by position, so a new outcome has to be added in all three places.
constexpr std::array<mail::Outcome, 4> kOutcomes = {
    mail::Outcome::kSent, mail::Outcome::kInvalidAddress, mail::Outcome::kRefused,
    mail::Outcome::kFailed};
constexpr std::array<const char*, 4> kOutcomeNames = {"sent", "invalid_address", "refused",
                                                      "failed"};

// Positions match PortIndex. "other" must stay last, because Collect recognises it by comparing
// with the last entry.
constexpr std::array<const char*, 3> kPortNames = {"25", "465", "other"};

// Upper bounds of the delivery-time buckets, in seconds: from a relay on
// the same host (a few milliseconds) to the longest wait the SMTP time
// limits allow (the end of data, 10 minutes).
constexpr std::array<double, 15> kBucketSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                   2.5,   5,    10,    30,   60,  120,  600};

// Positions match the index that RedisObserver derives from a RedisUse.
constexpr std::array<const char*, 2> kRedisUses = {"idempotency", "rate"};

// Redis round trips: from a socket on the same host (a tenth of a
// millisecond) to the call time limit (2 s).
constexpr std::array<double, 12> kRedisBucketSeconds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                        0.01,   0.025,   0.05,   0.1,   0.5,    2};

// Collect reads these positions by number: 0 as replays, 1 and 2 as the two reasons of a conflict,
// 3 as unreachable. Renumbering here means changing the calls of keyed() there.
std::size_t KeyOutcomeIndex(mail::KeyOutcome outcome) {
  switch (outcome) {
    case mail::KeyOutcome::kReplayed: return 0;
    case mail::KeyOutcome::kInFlight: return 1;
    case mail::KeyOutcome::kOtherBody: return 2;
    case mail::KeyOutcome::kUnreachable: return 3;
  }
  // Reached only by a value outside the enumeration. With no default case in the switch, the
  // compiler can warn when an enumerator is added and not handled.
  return 3;
}

std::size_t OutcomeIndex(mail::Outcome outcome) {
  switch (outcome) {
    case mail::Outcome::kSent: return 0;
    case mail::Outcome::kInvalidAddress: return 1;
    case mail::Outcome::kRefused: return 2;
    case mail::Outcome::kFailed: return 3;
  }
  return 3;
}

// Port 587, for instance, gives 2, "other".
std::size_t PortIndex(int port) { return port == 25 ? 0 : port == 465 ? 1 : 2; }

// A power of two at least the number of processors, so that each one
// usually has a slot of its own.
std::size_t SlotCount() {
  // hardware_concurrency returns 0 when the number is not known; the max turns that into one slot.
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  // Doubling from 1, 6 processors give 8 slots. It ends at 256, beyond which processors share
  // slots. The power of two is what lets Local choose a slot with a bit mask.
  std::size_t count = 1;
  while (count < cpus && count < 256) count *= 2;
  return count;
}

// Each bucket holds its own count, not a cumulative one: a delivery touches a single bucket, and
// FillBuckets does the adding up at scrape time. The time is kept in whole nanoseconds so that an
// integer addition is enough.
struct DeliveryTimes {
  std::array<Counter, kBucketSeconds.size() + 1> buckets{};  // the last one: above every bound
  Counter nanoseconds{0};
};

prometheus::ClientMetric::Label Label(std::string name, std::string value) {
  return prometheus::ClientMetric::Label{std::move(name), std::move(value)};
}

// Leaves the metric list empty. The caller fills the member (counter, gauge or histogram) that
// matches the type, since that is the one the serializer reads.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  return family;
}

void AddGauge(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
              double value) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help),
                                           prometheus::MetricType::Gauge);
  family.metric.emplace_back().gauge.value = value;
  out.push_back(std::move(family));
}

void AddCounter(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
                double value) {
  prometheus::MetricFamily family = Family(std::move(name), std::move(help),
                                           prometheus::MetricType::Counter);
  family.metric.emplace_back().counter.value = value;
  out.push_back(std::move(family));
}

// A new metric of the family with its one label.
prometheus::ClientMetric& AddLabelled(prometheus::MetricFamily& family, std::string name,
                                      std::string value) {
  // The reference returned points into the family's vector, and the next metric added may move it.
  // Callers therefore set the value at once and do not keep the reference.
  prometheus::ClientMetric& metric = family.metric.emplace_back();
  metric.label.push_back(Label(std::move(name), std::move(value)));
  return metric;
}

// Fills a histogram's cumulative buckets, one per bound and a last one
// above them all, from count_of(b), the count of bucket b alone; returns
// the total.
template <typename CountOf>
std::uint64_t FillBuckets(prometheus::ClientMetric& metric, std::span<const double> bounds,
                          CountOf count_of) {
  std::uint64_t cumulative = 0;
  // Goes one step past the bounds to produce the +Inf bucket. With two bounds and the counts 2, 0,
  // 3 the cumulative counts are 2, 2, 5, and 5 is returned.
  for (std::size_t b = 0; b <= bounds.size(); ++b) {
    cumulative += count_of(b);
    prometheus::ClientMetric::Bucket& bucket = metric.histogram.bucket.emplace_back();
    bucket.cumulative_count = cumulative;
    bucket.upper_bound = b < bounds.size() ? bounds[b] : std::numeric_limits<double>::infinity();
  }
  return cumulative;
}

}  // namespace

// What one processor counts. Its own cache lines: slots written by
// different processors never share one.
struct alignas(64) Metrics::Slot {
  std::atomic<std::int64_t> in_progress{0};  // may go below 0: a request can end on another CPU
  Counter unanswered{0};
  std::array<Counter, kOutcomes.size()> mails{};
  std::array<DeliveryTimes, kPortNames.size()> delivery{};
  Counter retries{0};
  std::array<Counter, kMaxStatus - kMinStatus + 1> requests{};
  std::array<Counter, 4> keyed{};  // by KeyOutcomeIndex
};

// A Redis call takes far longer than these atomic additions on shared
// lines: no slots needed.
class Metrics::RedisWatch final : public platform::redis::Observer {
 public:
  void RedisCall(std::chrono::steady_clock::duration time, bool failed) override {
    const double seconds = std::chrono::duration<double>(time).count();
    // Finds the first bound not below the time, so a time equal to a bound belongs to that bound's
    // bucket, as Prometheus's inclusive upper bounds require. 0.0004 s goes to index 2 (bound
    // 0.0005); a time above 2 s gives end(), index 12, the extra last bucket.
    const auto bound = std::lower_bound(kRedisBucketSeconds.begin(), kRedisBucketSeconds.end(), seconds);
    buckets[static_cast<std::size_t>(bound - kRedisBucketSeconds.begin())].fetch_add(1, kRelaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
    // A negative duration would turn into a huge unsigned number and spoil the sum for good, hence
    // the floor at 0.
    nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), kRelaxed);
    // A failed round trip still took time, so it counts in the histogram as well as here.
    if (failed) errors.fetch_add(1, kRelaxed);
  }
  // There is no round trip to time, so the histogram stays untouched; Collect adds this count to
  // errors for one total.
  void RedisFailed() override { failed_calls.fetch_add(1, kRelaxed); }
  void RedisState(bool is_up) override { up.store(is_up, kRelaxed); }

  std::array<Counter, kRedisBucketSeconds.size() + 1> buckets{};
  Counter nanoseconds{0};
  Counter errors{0};
  Counter failed_calls{0};  // failed before a round trip
  std::atomic<bool> up{false};
};

// The queue's figures come from its worker's thread, a few times a second
// at most: one lock is enough.
class Metrics::QueueWatch final : public mail::queue::Observer {
 public:
  // Collect writes a gauge for each of these at every scrape, 0 when the store counted none, so a
  // series does not vanish when its last mail leaves that status. A status missing from this list
  // would not be shown.
  static constexpr std::array<const char*, 8> kStatuses = {
      mail::queue::kQueued, mail::queue::kScheduled, mail::queue::kSending,  mail::queue::kDeferred,
      mail::queue::kSent,   mail::queue::kFailed,    mail::queue::kInDoubt, mail::queue::kCancelled};

  void Attempted(const std::string& status) override {
    std::lock_guard lock(mutex);
    // The first attempt that leads to a status creates its entry at 0 and then counts it, so the
    // attempts metric lists only statuses that have occurred.
    ++attempts[status];
  }
  void Counted(const mail::queue::Store::Counts& counts, std::int64_t now) override {
    std::lock_guard lock(mutex);
    // Replaces the previous counts as a whole: these are present figures, not increments.
    by_status = counts.by_status;
    // An oldest_due of 0 means that no mail is due. The times are in milliseconds and the result
    // in seconds: now 12500 and oldest_due 10000 give 2.5.
    oldest_wait = counts.oldest_due == 0 ? 0 : static_cast<double>(now - counts.oldest_due) / 1000.0;
  }
  void StoreFailed() override { errors.fetch_add(1, kRelaxed); }
  // Touches atomics only, so it needs no lock and need not run on the worker's thread. It borrows
  // the Redis bucket bounds, and Collect must pass the same bounds to FillBuckets or the counts
  // would get wrong labels.
  void RoundTrip(std::chrono::steady_clock::duration time) {
    const double seconds = std::chrono::duration<double>(time).count();
    const auto bound = std::lower_bound(kRedisBucketSeconds.begin(), kRedisBucketSeconds.end(), seconds);
    buckets[static_cast<std::size_t>(bound - kRedisBucketSeconds.begin())].fetch_add(1, kRelaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
    nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), kRelaxed);
  }

  // Guards by_status, attempts and oldest_wait; the members after them are atomic and used without
  // it. It is mutable because Collect locks it through a const reference.
  mutable std::mutex mutex;
  std::map<std::string, std::uint64_t> by_status;
  std::map<std::string, std::uint64_t> attempts;
  double oldest_wait = 0;
  Counter errors{0};
  std::array<Counter, kRedisBucketSeconds.size() + 1> buckets{};
  Counter nanoseconds{0};
};

// Shared atomics without slots or a lock. tries only grows, while backlog is overwritten with the
// latest figure.
class Metrics::WebhookWatch final : public mail::queue::WebhookObserver {
 public:
  static constexpr std::array<const char*, 4> kResults = {"delivered", "gone", "retry", "expired"};

  void WebhookTried(const char* result) override {
    for (std::size_t i = 0; i < kResults.size(); ++i) {
      // The string_view makes this a comparison of characters; two plain pointers would be
      // compared by address. A result that is not in kResults is not counted.
      if (std::string_view(kResults[i]) == result) tries[i].fetch_add(1, kRelaxed);
    }
  }
  void WebhookBacklog(std::uint64_t events) override { backlog.store(events, kRelaxed); }

  std::array<Counter, kResults.size()> tries{};
  Counter backlog{0};
};

// Members are initialised in the order of their declaration, and slots_ takes its size from mask_,
// so mask_ must stay declared before slots_. Eight slots give the mask 7; the number does not
// change afterwards.
Metrics::Metrics(std::string version, bool oauth2)
    : version_(std::move(version)),
      oauth2_(oauth2),
      mask_(SlotCount() - 1),
      slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

// Defined here, where Slot and the watch classes are complete types, because the unique_ptr
// members need that to destroy them.
Metrics::~Metrics() = default;

Metrics::Slot& Metrics::Local() {
  // A thread may move to another processor between the call and the
  // addition: the addition is atomic, so the count stays right and only
  // the slot's locality is lost for once.
  int cpu = sched_getcpu();
  // sched_getcpu returns -1 on failure, which is taken as processor 0. With 8 slots, processor 13
  // uses slot 13 & 7 = 5.
  return slots_[static_cast<std::size_t>(cpu < 0 ? 0 : cpu) & mask_];
}

void Metrics::RequestStarted() { Local().in_progress.fetch_add(1, kRelaxed); }

// Ends what one RequestStarted began: each start needs exactly one call here, or the in-progress
// gauge drifts for the rest of the process's life. Status 200 is counted at index 100; a status
// outside 100 to 599, such as 0, counts as unanswered.
void Metrics::RequestDone(int status) {
  Slot& slot = Local();
  slot.in_progress.fetch_sub(1, kRelaxed);
  if (status >= kMinStatus && status <= kMaxStatus) {
    slot.requests[static_cast<std::size_t>(status - kMinStatus)].fetch_add(1, kRelaxed);
  } else {
    slot.unanswered.fetch_add(1, kRelaxed);
  }
}

void Metrics::MailDone(mail::Outcome outcome) {
  Local().mails[OutcomeIndex(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::KeyedRequest(mail::KeyOutcome outcome) {
  Local().keyed[KeyOutcomeIndex(outcome)].fetch_add(1, kRelaxed);
}

// Only makes Collect show the idempotency families. KeyedRequest counts whether or not this has
// been called.
void Metrics::WatchIdempotency() { idempotency_.store(true, kRelaxed); }

// Creates the watch of a use on the first call and returns the same one afterwards. The Metrics
// object keeps ownership, so the pointer must not be deleted or used after that object is gone.
// Creation takes no lock: the first call for a use must not overlap another call for it or a
// scrape.
platform::redis::Observer* Metrics::RedisObserver(RedisUse use) {
  std::unique_ptr<RedisWatch>& watch = redis_[use == RedisUse::kIdempotency ? 0 : 1];
  if (!watch) watch = std::make_unique<RedisWatch>();
  return watch.get();
}

// Ownership and the rule for the first call are as for RedisObserver. Once the watch exists,
// Collect shows the queue families, even if nothing has been counted yet.
mail::queue::Observer* Metrics::QueueObserver() {
  if (!queue_) queue_ = std::make_unique<QueueWatch>();
  return queue_.get();
}

mail::queue::WebhookObserver* Metrics::WebhookObserver() {
  if (!webhook_) webhook_ = std::make_unique<WebhookWatch>();
  return webhook_.get();
}

void Metrics::QueueStoreRoundTrip(std::chrono::steady_clock::duration time) {
  // Called for its side effect: it creates the watch if there is none, so that queue_ can be
  // dereferenced below.
  QueueObserver();
  queue_->RoundTrip(time);
}

// Files the time under the port and the bucket. A delivery of 0.3 s on port 465 goes to port index
// 1 and bucket 6, whose bound is 0.5; one of 11 minutes exceeds the last bound, 600 s, and goes to
// bucket 15.
void Metrics::SmtpDelivery(int port, std::chrono::steady_clock::duration time) {
  const double seconds = std::chrono::duration<double>(time).count();
  const auto bound = std::lower_bound(kBucketSeconds.begin(), kBucketSeconds.end(), seconds);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
  DeliveryTimes& times = Local().delivery[PortIndex(port)];
  times.buckets[static_cast<std::size_t>(bound - kBucketSeconds.begin())].fetch_add(1, kRelaxed);
  times.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)),
                              kRelaxed);
}

// The enumerator's own value is the index, so RequestOutcome has to keep the order of
// kTokenOutcomes in Collect: issued, refused, failed. These counters are shared by all processors,
// not kept in slots.
void Metrics::TokenRequested(platform::oauth2::RequestOutcome outcome) {
  token_requests_[static_cast<std::size_t>(outcome)].fetch_add(1, kRelaxed);
}

void Metrics::MailRetried() { Local().retries.fetch_add(1, kRelaxed); }

// Builds all families anew for each scrape while the writers go on counting. Families of optional
// parts (OAuth2, idempotency, Redis, queue, webhooks) are left out altogether when the part is not
// in use, rather than shown as zeros.
std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  using prometheus::MetricType;
  const std::size_t slots = mask_ + 1;
  // Adds up one counter over all slots. field must return a reference, because an atomic cannot be
  // copied; that is why the lambdas passed in spell out their return type.
  auto sum = [&](auto field) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < slots; ++i) total += field(slots_[i]).load(kRelaxed);
    return total;
  };
  std::vector<prometheus::MetricFamily> out;

  prometheus::MetricFamily requests = Family(
      "mailnotify_http_requests_total", "HTTP requests answered, by the reply's status code.",
      MetricType::Counter);
  for (int status = kMinStatus; status <= kMaxStatus; ++status) {
    const auto index = static_cast<std::size_t>(status - kMinStatus);
    const std::uint64_t count = sum([index](const Slot& s) -> const Counter& {
      return s.requests[index];
    });
    // A code that was never sent gets no series, which spares the reader hundreds of lines of
    // zeros.
    if (count == 0) continue;
    AddLabelled(requests, "code", std::to_string(status)).counter.value = static_cast<double>(count);
  }
  out.push_back(std::move(requests));

  AddCounter(out, "mailnotify_http_requests_unanswered_total",
             "HTTP requests that got no reply: the connection failed, or the handler failed.",
             static_cast<double>(sum([](const Slot& s) -> const Counter& { return s.unanswered; })));

  // Added up apart from sum(), which is unsigned: a single slot may be negative and only the total
  // means something. Slots of 3 and -1 make 2 requests in progress.
  std::int64_t in_progress = 0;
  for (std::size_t i = 0; i < slots; ++i) in_progress += slots_[i].in_progress.load(kRelaxed);
  AddGauge(out, "mailnotify_http_requests_in_progress", "HTTP requests being handled now.",
           static_cast<double>(in_progress));

  prometheus::MetricFamily mails = Family(
      "mailnotify_mails_total",
      "Mails by outcome: sent (the relay took it), invalid_address (a recipient failed the "
      "address test), refused (the SMTP server refused a step), failed (anything else).",
      MetricType::Counter);
  for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
    AddLabelled(mails, "outcome", kOutcomeNames[o]).counter.value =
        static_cast<double>(sum([o](const Slot& s) -> const Counter& { return s.mails[o]; }));
  }
  out.push_back(std::move(mails));

  prometheus::MetricFamily delivery = Family(
      "mailnotify_smtp_delivery_seconds",
      "Time of each mail's SMTP delivery, successful or not, by server port: from "
      "connecting (or taking a reused session) to the reply to its end of data or its failure.",
      MetricType::Histogram);
  for (std::size_t p = 0; p < kPortNames.size(); ++p) {
    // Built outside the family, so that the "other" port can still be dropped once its total is
    // known.
    prometheus::ClientMetric metric;
    metric.label.push_back(Label("port", kPortNames[p]));
    const std::uint64_t cumulative = FillBuckets(metric, kBucketSeconds, [&, p](std::size_t b) {
      return sum([p, b](const Slot& s) -> const Counter& { return s.delivery[p].buckets[b]; });
    });
    // "other" appears only once a delivery has gone to another port.
    if (kPortNames[p] == kPortNames.back() && cumulative == 0) continue;
    // The count is the total of the buckets just read, not a counter of its own, so it equals the
    // +Inf bucket even while deliveries are being added.
    metric.histogram.sample_count = cumulative;
    const std::uint64_t nanoseconds =
        sum([p](const Slot& s) -> const Counter& { return s.delivery[p].nanoseconds; });
    // Back to seconds, the unit of the bucket bounds. The sum is read after the buckets and may
    // already include a delivery that they lack.
    metric.histogram.sample_sum = static_cast<double>(nanoseconds) / 1e9;
    delivery.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(delivery));

  if (oauth2_) {
    prometheus::MetricFamily tokens = Family(
        "mailnotify_oauth2_token_requests_total",
        "OAuth2 token requests by outcome: issued (a token came), refused (the endpoint "
        "answered with an error), failed (no answer: network, TLS, time limit).",
        MetricType::Counter);
    constexpr std::array<const char*, 3> kTokenOutcomes = {"issued", "refused", "failed"};
    for (std::size_t o = 0; o < kTokenOutcomes.size(); ++o) {
      AddLabelled(tokens, "outcome", kTokenOutcomes[o]).counter.value =
          static_cast<double>(token_requests_[o].load(kRelaxed));
    }
    out.push_back(std::move(tokens));
  }

  AddCounter(out, "mailnotify_mail_retries_total",
             "Mails tried again after a temporary failure, counted once per retry.",
             static_cast<double>(sum([](const Slot& s) -> const Counter& { return s.retries; })));

  if (idempotency_.load(kRelaxed)) {
    auto keyed = [&](std::size_t i) {
      return static_cast<double>(sum([i](const Slot& s) -> const Counter& { return s.keyed[i]; }));
    };
    AddCounter(out, "mailnotify_idempotency_replays_total",
               "Requests with an Idempotency-Key answered with the stored reply of the key's first "
               "request.",
               keyed(0));
    prometheus::MetricFamily conflicts = Family(
        "mailnotify_idempotency_conflicts_total",
        "Requests with an Idempotency-Key refused: in_flight (409, the key's request still runs), "
        "other_body (422, the key came with another body).",
        MetricType::Counter);
    // The positions of in_flight and other_body in KeyOutcomeIndex. Both are written even at 0, so
    // a rate over them works from the first conflict on.
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
      AddLabelled(conflicts, "reason", i == 1 ? "in_flight" : "other_body").counter.value = keyed(i);
    }
    out.push_back(std::move(conflicts));
    AddCounter(out, "mailnotify_idempotency_unreachable_total",
               "Requests with an Idempotency-Key answered 503: the key store could not be reached.",
               keyed(3));
  }

  // The three families are filled side by side, one metric per use in each, because the text
  // format wants all metrics of a family together under one heading.
  if (redis_[0] || redis_[1]) {
    prometheus::MetricFamily errors = Family(
        "mailnotify_redis_errors_total",
        "Redis calls that failed (unreachable, timed out, connection lost) or got an error reply, "
        "by use.",
        MetricType::Counter);
    prometheus::MetricFamily times = Family(
        "mailnotify_redis_round_trip_seconds",
        "Round trip of each Redis command, by use: from sending it to its reply or failure.",
        MetricType::Histogram);
    prometheus::MetricFamily up = Family(
        "mailnotify_redis_up",
        "1 when the last Redis call of a use reached the server, 0 when it failed or before the first.",
        MetricType::Gauge);
    for (std::size_t u = 0; u < kRedisUses.size(); ++u) {
      if (!redis_[u]) continue;
      const RedisWatch& watch = *redis_[u];
      // Both kinds of failure make one figure: 4 failed round trips and 1 call that failed before
      // its round trip show as 5.
      AddLabelled(errors, "use", kRedisUses[u]).counter.value =
          static_cast<double>(watch.errors.load(kRelaxed) + watch.failed_calls.load(kRelaxed));
      prometheus::ClientMetric time;
      time.label.push_back(Label("use", kRedisUses[u]));
      time.histogram.sample_count = FillBuckets(
          time, kRedisBucketSeconds, [&watch](std::size_t b) { return watch.buckets[b].load(kRelaxed); });
      time.histogram.sample_sum = static_cast<double>(watch.nanoseconds.load(kRelaxed)) / 1e9;
      times.metric.push_back(std::move(time));
      AddLabelled(up, "use", kRedisUses[u]).gauge.value = watch.up.load(kRelaxed) ? 1 : 0;
    }
    out.push_back(std::move(errors));
    out.push_back(std::move(times));
    out.push_back(std::move(up));
  }

  if (queue_) {
    const QueueWatch& q = *queue_;
    prometheus::MetricFamily mails = Family("mailnotify_queue_mails",
                                            "Queued mails by status, as last counted in the store.",
                                            MetricType::Gauge);
    prometheus::MetricFamily attempts = Family(
        "mailnotify_queue_attempts_total",
        "Delivery attempts of queued mails, by the status each led to.", MetricType::Counter);
    double oldest = 0;
    {
      // Held only while the maps and the wait are copied out, so the worker is not blocked for the
      // rest of the scrape. It also makes the status counts and the oldest wait come from the same
      // report of the store.
      std::lock_guard lock(q.mutex);
      for (const char* status : QueueWatch::kStatuses) {
        auto count = q.by_status.find(status);
        AddLabelled(mails, "status", status).gauge.value =
            count == q.by_status.end() ? 0 : static_cast<double>(count->second);
      }
      for (const auto& [status, count] : q.attempts) {
        AddLabelled(attempts, "status", status).counter.value = static_cast<double>(count);
      }
      oldest = q.oldest_wait;
    }
    out.push_back(std::move(mails));
    AddGauge(out, "mailnotify_queue_oldest_due_seconds",
             "How long the oldest mail that is due has waited for its attempt; 0 when none is due.",
             oldest);
    out.push_back(std::move(attempts));
    AddCounter(out, "mailnotify_queue_store_errors_total",
               "Calls of the queue's worker to its store that failed.",
               static_cast<double>(q.errors.load(kRelaxed)));
    prometheus::MetricFamily times = Family(
        "mailnotify_queue_store_round_trip_seconds",
        "Round trip of each commit of the queue's store: from the first write handed over to the "
        "commit on the disk.",
        MetricType::Histogram);
    // This reference stays valid because the family gets no second metric before it is moved into
    // the result.
    prometheus::ClientMetric& time = times.metric.emplace_back();
    time.histogram.sample_count =
        FillBuckets(time, kRedisBucketSeconds, [&q](std::size_t b) { return q.buckets[b].load(kRelaxed); });
    time.histogram.sample_sum = static_cast<double>(q.nanoseconds.load(kRelaxed)) / 1e9;
    out.push_back(std::move(times));
  }

  // Present once WebhookObserver has been called; all results are listed then, those without a try
  // as 0.
  if (webhook_) {
    AddGauge(out, "mailnotify_queue_webhook_backlog", "Webhook events waiting to be delivered.",
             static_cast<double>(webhook_->backlog.load(kRelaxed)));
    prometheus::MetricFamily tries = Family(
        "mailnotify_queue_webhook_tries_total",
        "Webhook tries by their result: delivered (2xx), gone (410), retry, expired (given up).",
        MetricType::Counter);
    for (std::size_t i = 0; i < WebhookWatch::kResults.size(); ++i) {
      AddLabelled(tries, "result", WebhookWatch::kResults[i]).counter.value =
          static_cast<double>(webhook_->tries[i].load(kRelaxed));
    }
    out.push_back(std::move(tries));
  }

  prometheus::MetricFamily build = Family(
      "mailnotify_build_info", "The running build: always 1, with its version as a label.",
      MetricType::Gauge);
  // The value carries no information. The version sits in the label, where queries can join it to
  // other series.
  AddLabelled(build, "version", version_).gauge.value = 1;
  out.push_back(std::move(build));

  // Read afresh at each scrape. Each figure is optional, and one without a value is left out,
  // since a 0 would pass for a real measurement.
  const ProcessStats process = ReadProcessStats();
  if (process.resident_bytes) {
    AddGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
             *process.resident_bytes);
  }
  if (process.virtual_bytes) {
    AddGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
             *process.virtual_bytes);
  }
  if (process.open_fds) {
    AddGauge(out, "process_open_fds", "Number of open file descriptors.", *process.open_fds);
  }
  if (process.max_fds) {
    AddGauge(out, "process_max_fds", "Maximum number of open file descriptors.",
             *process.max_fds);
  }
  if (process.start_time_seconds) {
    AddGauge(out, "process_start_time_seconds",
             "Start time of the process since unix epoch in seconds.",
             *process.start_time_seconds);
  }
  if (process.heap_in_use_bytes) {
    AddGauge(out, "mailnotify_heap_in_use_bytes",
             "Bytes the allocator has handed out and not had back (glibc's malloc only).",
             *process.heap_in_use_bytes);
  }
  // CPU time only ever grows, so it is a counter, unlike the process figures above.
  if (process.cpu_seconds) {
    AddCounter(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               *process.cpu_seconds);
  }
  return out;
}

// Nothing is cached: each call repeats the whole collection, so its cost is paid per scrape and
// not per request counted.
std::string Metrics::Exposition() const { return prometheus::TextSerializer().Serialize(Collect()); }

}  // namespace api
