// What counting one fast-path request costs: the updates the server and the
// mail handler make for it (started, its mail's outcome, done), on one
// thread and on one thread per core at once, all into one Metrics object as
// the service's threads do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "api/metrics/metrics.h"

namespace {

api::Metrics& Shared() {
  static api::Metrics metrics("bench");
  return metrics;
}

void BM_MetricsRequest(benchmark::State& state) {
  api::Metrics& metrics = Shared();
  for (auto _ : state) {
    metrics.RequestStarted();
    metrics.MailDone(mail::Outcome::kInvalidAddress);
    metrics.RequestDone(200);
  }
}
BENCHMARK(BM_MetricsRequest)
    ->Name("Metrics/request")
    ->Threads(1)
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

}  // namespace
