// The address test on long elements that fail, built to make a backtracking
// matcher take exponential time: runs of word characters split by the
// expression's separators, with the one character it needs missing. The
// time must grow linearly: each is measured at 1 MiB and 2 MiB.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "api/v1/mail/compose/address.h"

namespace {

// "a.a.a.a..." with no "@": the local part's nested repetition.
std::string LocalPart(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "a.";
  s.resize(size);
  return s;
}

// "a@a-a-a-..." with no "." after the "@": the domain's nested repetition.
std::string Domain(std::size_t size) {
  std::string s = "a@";
  while (s.size() < size) s += "a-";
  s.resize(size);
  return s;
}

template <std::string (*Make)(std::size_t)>
void BM_Address(benchmark::State& state) {
  const std::string element = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool pass = mail::verifyMailAddress(element);
    if (pass) state.SkipWithError("a pathological element passed");
    benchmark::DoNotOptimize(pass);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * element.size()));
}
BENCHMARK(BM_Address<LocalPart>)->Name("Address/local_part")->Arg(1 << 20)->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Address<Domain>)->Name("Address/domain")->Arg(1 << 20)->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
