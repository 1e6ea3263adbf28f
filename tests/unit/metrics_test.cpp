// The metrics object: what its exposition says after a few events, counts
// made on many threads at once, and the /proc readings.
#include "api/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/metrics/process.h"

namespace api {
namespace {

using std::chrono::milliseconds;

// The exposition's samples, "name{labels}" to value text, and the names
// that have HELP and TYPE lines, with their type.
struct Parsed {
  // Keyed by name and labels together, so a sample printed twice would keep just its last value.
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  // A list and not a set: a family with two HELP lines is counted twice, which the size comparison
  // with `types` then shows.
  std::vector<std::string> helped;
};

// Sorts the exposition line by line: HELP lines give names, TYPE lines a name and its type, and
// other lines that aren't empty are taken as samples. The checks use this instead of searching the
// raw text, so the order of the families doesn't matter.
Parsed Parse(const std::string& text) {
  Parsed parsed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 can match just at the start of the line, so this is a prefix test.
    // Both prefixes are seven characters long, hence the substr(7) below.
    if (line.rfind("# HELP ", 0) == 0) {
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      // Wants at least one character after the blank that follows the name. A line with no blank
      // fails as well, because the name is then the whole rest.
      EXPECT_GT(rest.size(), name.size() + 1) << "no help text: " << line;
      parsed.helped.push_back(name);
    } else if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      std::size_t blank = rest.find(' ');
      parsed.types[rest.substr(0, blank)] = rest.substr(blank + 1);
    } else if (!line.empty()) {
      // Split at the last blank, because a label's value may hold blanks itself. This relies on
      // samples that end in their value, with no timestamp after it.
      std::size_t blank = line.rfind(' ');
      parsed.samples[line.substr(0, blank)] = line.substr(blank + 1);
    }
  }
  return parsed;
}

// A missing sample is reported as a failure and read as -1, so the caller goes on to its remaining
// checks. Expecting 0 therefore also proves that the sample is there.
double Value(const Parsed& parsed, const std::string& sample) {
  auto it = parsed.samples.find(sample);
  if (it == parsed.samples.end()) {
    ADD_FAILURE() << "no sample " << sample;
    return -1;
  }
  return std::stod(it->second);
}

TEST(Metrics, ExpositionAfterAFewEvents) {
  Metrics metrics("1.2.3");
  // Five requests start and four are done, which leaves one in progress. The one done with status
  // 0 leaves the gauge too, but is counted as unanswered and not under a code.
  for (int i = 0; i < 5; ++i) metrics.RequestStarted();
  metrics.RequestDone(200);
  metrics.RequestDone(200);
  metrics.RequestDone(404);
  metrics.RequestDone(0);  // the connection failed before the reply
  metrics.MailDone(mail::Outcome::kSent);
  metrics.MailDone(mail::Outcome::kInvalidAddress);
  metrics.MailDone(mail::Outcome::kInvalidAddress);
  metrics.MailDone(mail::Outcome::kRefused);
  // The three deliveries on port 25 add up to 0.003 + 0.005 + 0.7 = 0.708 s. Buckets are
  // cumulative: two are within 0.005, still two within 0.5, and all three within 1 and +Inf.
  metrics.SmtpDelivery(25, milliseconds(3));
  metrics.SmtpDelivery(25, milliseconds(5));  // on a bound: counted in it
  metrics.SmtpDelivery(25, milliseconds(700));
  // Two seconds is over the bound 1 and under 2.5, so the buckets wanted for port 465 read 0 and
  // then 1.
  metrics.SmtpDelivery(465, std::chrono::seconds(2));
  metrics.MailRetried();
  metrics.MailRetried();

  Parsed p = Parse(metrics.Exposition());
  // The "failed" outcome is expected at 0 and not absent: no mail here failed, yet its sample must
  // be printed.
  const std::map<std::string, double> want = {
      {R"(mailnotify_http_requests_total{code="200"})", 2},
      {R"(mailnotify_http_requests_total{code="404"})", 1},
      {"mailnotify_http_requests_unanswered_total", 1},
      {"mailnotify_http_requests_in_progress", 1},
      {R"(mailnotify_mails_total{outcome="sent"})", 1},
      {R"(mailnotify_mails_total{outcome="invalid_address"})", 2},
      {R"(mailnotify_mails_total{outcome="refused"})", 1},
      {R"(mailnotify_mails_total{outcome="failed"})", 0},
      {R"(mailnotify_smtp_delivery_seconds_count{port="25"})", 3},
      {R"(mailnotify_smtp_delivery_seconds_sum{port="25"})", 0.708},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="25",le="0.005"})", 2},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="25",le="0.5"})", 2},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="25",le="1"})", 3},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="25",le="+Inf"})", 3},
      {R"(mailnotify_smtp_delivery_seconds_count{port="465"})", 1},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="465",le="1"})", 0},
      {R"(mailnotify_smtp_delivery_seconds_bucket{port="465",le="2.5"})", 1},
      {"mailnotify_mail_retries_total", 2},
      {R"(mailnotify_build_info{version="1.2.3"})", 1},
  };
  for (const auto& [sample, value] : want) {
    EXPECT_NEAR(Value(p, sample), value, 1e-9) << sample;
  }
  // A status no request had, and a port no delivery used, have no series.
  for (const auto& [sample, value] : p.samples) {
    EXPECT_EQ(sample.find(R"(code="500")"), std::string::npos);
    EXPECT_EQ(sample.find(R"(port="other")"), std::string::npos);
  }

  const std::map<std::string, std::string> types = {
      {"mailnotify_http_requests_total", "counter"},
      {"mailnotify_http_requests_unanswered_total", "counter"},
      {"mailnotify_http_requests_in_progress", "gauge"},
      {"mailnotify_mails_total", "counter"},
      {"mailnotify_smtp_delivery_seconds", "histogram"},
      {"mailnotify_mail_retries_total", "counter"},
      {"mailnotify_build_info", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : types) {
    // operator[] adds an empty type for a missing family, so the comparison fails with the
    // family's name instead of throwing.
    EXPECT_EQ(p.types[name], type) << name;
    EXPECT_NE(std::find(p.helped.begin(), p.helped.end(), name), p.helped.end()) << name;
  }
  // Compares the two sizes with each other and not with a fixed number, since the heap family is
  // there on some builds and not on others.
  EXPECT_EQ(p.helped.size(), p.types.size()) << "every family has a help text";

  // The process readings are this test's own.
  EXPECT_GT(Value(p, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(Value(p, "process_open_fds"), 3);  // at least the standard streams
  const double now = static_cast<double>(std::time(nullptr));
  const double start = Value(p, "process_start_time_seconds");
  // std::time counts whole seconds while the start time may have a fraction, hence the second of
  // slack. The lower bound takes it that the test process is less than an hour old.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  // The heap reading is optional. Asking for it directly tells whether the exposition should hold
  // the family on this build.
  if (ReadProcessStats().heap_in_use_bytes) {
    EXPECT_EQ(p.types["mailnotify_heap_in_use_bytes"], "gauge");
    EXPECT_GT(Value(p, "mailnotify_heap_in_use_bytes"), 0);
  }
}

TEST(Metrics, AnotherPortCountsAsOther) {
  Metrics metrics("v");
  metrics.SmtpDelivery(587, milliseconds(20));
  Parsed p = Parse(metrics.Exposition());
  EXPECT_EQ(Value(p, R"(mailnotify_smtp_delivery_seconds_count{port="other"})"), 1);
  // Port 25 has its series before any delivery uses it, unlike "other", which the test above
  // expects to be absent until it is needed.
  EXPECT_EQ(Value(p, R"(mailnotify_smtp_delivery_seconds_count{port="25"})"), 0);
}

TEST(Metrics, TokenRequestsOnlyWhenTheServiceFetchesTokens) {
  using platform::oauth2::RequestOutcome;
  // Without the second argument the count is taken without complaint, but nothing about tokens is
  // printed.
  Metrics off("v");
  off.TokenRequested(RequestOutcome::kIssued);
  EXPECT_EQ(off.Exposition().find("oauth2"), std::string::npos);

  Metrics on("v", true);
  on.TokenRequested(RequestOutcome::kIssued);
  on.TokenRequested(RequestOutcome::kIssued);
  on.TokenRequested(RequestOutcome::kFailed);
  Parsed p = Parse(on.Exposition());
  EXPECT_EQ(p.types["mailnotify_oauth2_token_requests_total"], "counter");
  EXPECT_EQ(Value(p, R"(mailnotify_oauth2_token_requests_total{outcome="issued"})"), 2);
  // Once the family is on, an outcome that hasn't happened is printed as 0.
  EXPECT_EQ(Value(p, R"(mailnotify_oauth2_token_requests_total{outcome="refused"})"), 0);
  EXPECT_EQ(Value(p, R"(mailnotify_oauth2_token_requests_total{outcome="failed"})"), 1);
}

// Counts made on many threads at once, each spread over the processors'
// slots, add up exactly once the threads are done.
TEST(Metrics, ConcurrentUpdatesAddUp) {
  Metrics metrics("v");
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each turn pairs one start with one done, so the in-progress gauge must be back at 0
        // after the join, whichever slots the two counts went to.
        metrics.RequestStarted();
        // Odd threads count sent mails and even ones failed mails: four threads of 20,000 each, so
        // 80,000 for either outcome.
        metrics.MailDone(t % 2 ? mail::Outcome::kSent : mail::Outcome::kFailed);
        metrics.SmtpDelivery(465, std::chrono::microseconds(10));
        metrics.RequestDone(200);
        // Twenty scrapes per thread run against the counting. Their text is dropped, since totals
        // read in mid-run have no fixed value to compare with.
        if (i % 1000 == 0) (void)metrics.Exposition();  // scrapes while counting
      }
    });
  }
  // Exact totals can be expected just after the joins, when no thread is still counting.
  for (std::thread& thread : threads) thread.join();
  Parsed p = Parse(metrics.Exposition());
  EXPECT_EQ(Value(p, R"(mailnotify_http_requests_total{code="200"})"), kThreads * kEach);
  EXPECT_EQ(Value(p, "mailnotify_http_requests_in_progress"), 0);
  EXPECT_EQ(Value(p, R"(mailnotify_mails_total{outcome="sent"})"), kThreads / 2 * kEach);
  EXPECT_EQ(Value(p, R"(mailnotify_mails_total{outcome="failed"})"), kThreads / 2 * kEach);
  EXPECT_EQ(Value(p, R"(mailnotify_smtp_delivery_seconds_bucket{port="465",le="0.005"})"),
            kThreads * kEach);
  // 160,000 deliveries of 10 microseconds make 1.6 s. A sum that lost even one of them would be
  // off by 1e-5, ten times the tolerance.
  EXPECT_NEAR(Value(p, R"(mailnotify_smtp_delivery_seconds_sum{port="465"})"),
              kThreads * kEach * 10e-6, 1e-6);
}

// /proc/self/stat: the command name may hold blanks and parentheses; the
// fields are counted from the last ")".
TEST(ProcessStats, ParsesStatAfterTheCommandName) {
  // The values that matter are 250 and 150 (processor ticks in user and system mode), 12345
  // (start, in ticks after boot), 207000000 (virtual size in bytes) and 1700 (resident pages).
  const std::string stat =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 "
      "250 150 0 0 20 0 9 0 12345 207000000 1700 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 "
      "0 17 3 0 0 0 0 0\n";
  const std::string system_stat =
      "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n";
  // The page size 4096 and 100 ticks a second are passed in, so the results don't depend on the
  // machine: 1700 * 4096 bytes, (250 + 150) / 100 = 4 s, and 1700000000 + 12345 / 100 =
  // 1700000123.45.
  ProcessStats stats = ParseProcessStat(stat, system_stat, 4096, 100);
  // Fatal if a reading is missing, because the lines below dereference these optionals.
  ASSERT_TRUE(stats.resident_bytes && stats.virtual_bytes && stats.cpu_seconds &&
              stats.start_time_seconds);
  EXPECT_DOUBLE_EQ(*stats.resident_bytes, 1700.0 * 4096);
  EXPECT_DOUBLE_EQ(*stats.virtual_bytes, 207000000.0);
  EXPECT_DOUBLE_EQ(*stats.cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(*stats.start_time_seconds, 1700000123.45);

  // Missing or broken sources leave their readings out.
  ProcessStats none = ParseProcessStat("4242 (x S 1", "", 4096, 100);
  EXPECT_FALSE(none.resident_bytes || none.virtual_bytes || none.cpu_seconds ||
               none.start_time_seconds);
  // Without a btime line the start can't be turned into a time of day, but the readings that need
  // the process's own line alone remain.
  ProcessStats no_boot = ParseProcessStat(stat, "cpu 1\n", 4096, 100);
  EXPECT_TRUE(no_boot.resident_bytes);
  EXPECT_FALSE(no_boot.start_time_seconds);
}

// The heap reading counts blocks in use, from an arena and mapped alike, and
// no longer counts them once they are freed, though the allocator may keep
// their memory.
TEST(ProcessStats, HeapInUseFollowsAllocations) {
  // The test process has a heap of its own already, so the checks below compare differences from
  // this reading.
  const std::optional<double> before = ReadProcessStats().heap_in_use_bytes;
  if (!before) GTEST_SKIP() << "malloc is not glibc's here (a sanitizer's runtime)";
  constexpr std::size_t kLarge = 16 << 20;  // mapped on its own
  // 65,536 blocks of 64 bytes are 4 MiB, which with the large block makes 20 MiB asked for.
  constexpr std::size_t kSmall = 64, kCount = 1 << 16;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.push_back(std::make_unique<char[]>(kLarge));
  for (std::size_t i = 0; i < kCount; ++i) blocks.push_back(std::make_unique<char[]>(kSmall));
  const double held = *ReadProcessStats().heap_in_use_bytes;
  EXPECT_GE(held - *before, static_cast<double>(kLarge + kCount * kSmall));
  // The upper bound of 30 MiB leaves room for the allocator's overhead on each small block and for
  // the vector's own array of pointers.
  EXPECT_LT(held - *before, static_cast<double>(kLarge + kCount * kSmall) * 1.5);
  blocks.clear();
  // clear() frees the blocks but keeps the vector's array. At eight bytes a pointer that is at
  // least half a MiB, a large part of the 1 MiB allowed below.
  blocks.shrink_to_fit();
  EXPECT_LT(*ReadProcessStats().heap_in_use_bytes - *before, static_cast<double>(kLarge) / 16);
}

}  // namespace
}  // namespace api

namespace api {
namespace {

// The families of keys and Redis appear only with their feature, and count
// what they are told.
TEST(Metrics, KeysAndRedisOnlyWhenConfigured) {
  Metrics plain("1.0.0");
  // Counting without WatchIdempotency is allowed and leaves no trace in the text.
  plain.KeyedRequest(mail::KeyOutcome::kReplayed);
  std::string text = plain.Exposition();
  EXPECT_EQ(text.find("mailnotify_idempotency"), std::string::npos);
  EXPECT_EQ(text.find("mailnotify_redis"), std::string::npos);

  Metrics metrics("1.0.0");
  metrics.WatchIdempotency();
  metrics.KeyedRequest(mail::KeyOutcome::kReplayed);
  metrics.KeyedRequest(mail::KeyOutcome::kReplayed);
  metrics.KeyedRequest(mail::KeyOutcome::kInFlight);
  metrics.KeyedRequest(mail::KeyOutcome::kOtherBody);
  metrics.KeyedRequest(mail::KeyOutcome::kUnreachable);
  // The observer counts into `metrics` under the use it was asked for, so what it is told shows in
  // the next exposition.
  platform::redis::Observer* redis = metrics.RedisObserver(Metrics::RedisUse::kRate);
  redis->RedisCall(milliseconds(3), false);
  // The error reply counts as a round trip and as an error, while RedisFailed adds just an error:
  // two errors and two round trips in all. Of the two times, 200 microseconds fits the 0.00025
  // bucket and 3 ms does not.
  redis->RedisCall(std::chrono::microseconds(200), true);  // an error reply
  redis->RedisFailed();
  redis->RedisState(true);
  Parsed parsed = Parse(metrics.Exposition());
  EXPECT_EQ(Value(parsed, "mailnotify_idempotency_replays_total"), 2);
  EXPECT_EQ(Value(parsed, "mailnotify_idempotency_conflicts_total{reason=\"in_flight\"}"), 1);
  EXPECT_EQ(Value(parsed, "mailnotify_idempotency_conflicts_total{reason=\"other_body\"}"), 1);
  EXPECT_EQ(Value(parsed, "mailnotify_idempotency_unreachable_total"), 1);
  EXPECT_EQ(Value(parsed, "mailnotify_redis_errors_total{use=\"rate\"}"), 2);
  EXPECT_EQ(Value(parsed, "mailnotify_redis_up{use=\"rate\"}"), 1);
  EXPECT_EQ(Value(parsed, "mailnotify_redis_round_trip_seconds_count{use=\"rate\"}"), 2);
  EXPECT_EQ(Value(parsed, "mailnotify_redis_round_trip_seconds_bucket{use=\"rate\",le=\"0.00025\"}"), 1);
  EXPECT_EQ(parsed.types["mailnotify_redis_round_trip_seconds"], "histogram");
  // Asking for one use's observer must not bring up series for the other use.
  EXPECT_EQ(parsed.samples.count("mailnotify_redis_up{use=\"idempotency\"}"), 0u);
  // The gauge follows the last state told, so it falls back to 0.
  redis->RedisState(false);
  EXPECT_EQ(Value(Parse(metrics.Exposition()), "mailnotify_redis_up{use=\"rate\"}"), 0);
}

}  // namespace
}  // namespace api
