// The message text of one mail and its data-stage encoding, for a typical
// notification (about 1 KiB) and for a 1 MiB one.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api/v1/mail/compose/message.h"
#include "platform/smtp/data.h"

namespace {

// Lines ended by a bare LF, some beginning with ".", as callers send them.
std::string Content(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "A line of the notification's text, long as lines are.\n.dot\n";
  s.resize(size);
  return s;
}

void BM_Message(benchmark::State& state) {
  const std::vector<std::string> to = {"first@example.com", "second@example.org",
                                       "Third Person <third@example.net>"};
  const std::string content = Content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = mail::mailQQMessage(to, "Your notification", content, "Notifier",
                                           "notify@example.com");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_Message)->Name("MessageText")->Arg(1 << 10)->Arg(1 << 20);

void BM_DataStage(benchmark::State& state) {
  const std::string message = Content(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    platform::smtp::DataEncoder encoder;
    encoder.Encode(message, out);
    encoder.Finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DataStage)->Name("DataStage")->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
