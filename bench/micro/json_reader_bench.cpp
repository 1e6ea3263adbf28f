// The JSON reader on a large mail-send request: 10,000 mails, 10 MiB.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "models/mail.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

// Encodes with the project's own writer, so the decoder is fed text in the form its counterpart
// produces.
std::string LargeRequest() {
  models::MailRequestObj request;
  request.RequestId = "bench";
  // About 1 KiB a mail, with escapes in the content as real text has.
  std::string content;
  while (content.size() < 640) content += "Line of text with \"quotes\", a tab\tand <markup>.\n";
  // The filler line is 48 bytes, so content stops at 14 copies, 672 bytes before JSON escaping
  // lengthens it.
  for (int i = 0; i < 10'000; ++i) {
    models::MailInputObj& mail = request.Inputs.emplace_back();
    mail.CallbackParameter = std::to_string(i);
    mail.SenderMail = "sender@example.com";
    mail.To = "[first@example.com,second@example.org]";
    mail.Subject = "Notification number " + std::to_string(i);
    mail.Content = content;
  }
  return platform::json::Encode(request);
}

void BM_DecodeRequest(benchmark::State& state) {
  // Built before the loop, so encoding is not timed.
  const std::string text = LargeRequest();
  for (auto _ : state) {
    // A fresh object for each pass keeps earlier mails out of the count check below; its
    // construction and destruction are timed too.
    models::MailRequestObj request;
    platform::Error e = platform::json::Decode(text, request);
    // The count catches a decode that reports success but loses mails.
    if (e.failed() || request.Inputs.size() != 10'000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeRequest)->Name("JsonDecode/request_10000_mails")->Unit(benchmark::kMillisecond);

}  // namespace
