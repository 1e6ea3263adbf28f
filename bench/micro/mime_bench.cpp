// The MIME encoders and builder on one core: Base64 in lines of 76 beside
// OpenSSL's EVP_EncodeBlock (no line breaks) on the same bytes, and
// quoted-printable of a notification's text beside copying that text.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>

#include "api/v1/mail/compose/mime_message.h"
#include "platform/mime/base64.h"
#include "platform/mime/quoted_printable.h"

namespace {

// The fixed seed gives the same bytes on every run, so results stay comparable and both Base64
// benchmarks encode identical input.
std::string RandomBytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string s(size, '\0');
  // One 64-bit draw per byte; the cast keeps its low 8 bits.
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Mostly ASCII prose with an accented word now and then, as notifications are.
std::string Text(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "The nightly report for région Nord finished at 03:12; 4 of 5 jobs ok.\n";
  // Cuts to the exact size, which may end the text in the middle of a line.
  s.resize(size);
  return s;
}

void BM_Base64Lines(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::string out;
  // Room is reserved before timing starts and clear() keeps the capacity, so passes reuse one
  // buffer instead of measuring the allocator.
  out.reserve(platform::mime::Base64LinesSize(bytes.size()));
  for (auto _ : state) {
    out.clear();
    platform::mime::AppendBase64Lines(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Lines)->Name("Mime/base64")->Arg(1 << 20);

void BM_Base64OpenSsl(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For 1 MiB that is 349526 groups, 1398104 characters and
  // 1398105 bytes in all.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64OpenSsl)->Name("Mime/base64_anchor_openssl")->Arg(1 << 20);

void BM_QuotedPrintable(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  std::string out;
  // Quoted-printable turns a byte into at most three characters (=XX); the fourth leaves room for
  // soft line breaks, so the buffer need not grow while timed.
  out.reserve(text.size() * 4);
  for (auto _ : state) {
    out.clear();
    platform::mime::AppendQuotedPrintable(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuotedPrintable)->Name("Mime/quoted_printable")->Arg(1 << 20);

void BM_Copy(benchmark::State& state) {
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  // Sized rather than reserved, because memcpy writes straight into the buffer and never changes
  // the string's length.
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Copy)->Name("Mime/quoted_printable_anchor_memcpy")->Arg(1 << 20);

// A whole message: text, HTML and one attachment of the given size.
void BM_MimeMessage(benchmark::State& state) {
  const std::string attachment = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = Text(2000), html = "<p>" + Text(4000) + "</p>";
  mail::MessageOptions options;
  options.standard_headers = true;
  std::size_t size = 0;
  for (auto _ : state) {
    // Built anew in each pass, so the attachment pushed below stays the only one; filling the mail
    // is part of the measured time.
    mail::MimeMail m{{"ann@example.org"}, {"bob@example.org"}, "", "Nightly report", text, html, {}, ""};
    m.attachments.push_back({"report.pdf", "application/pdf", attachment, false, ""});
    std::string message = mail::BuildMimeMessage(m, "Reports", "reports@example.org", options);
    // Kept for the throughput after the loop, which here counts bytes of the finished message,
    // where the other benchmarks count input bytes.
    size = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// Attachments of 100 KiB and 5 MiB, beside about 6 KB of text and HTML that stay the same.
BENCHMARK(BM_MimeMessage)->Name("Mime/message")->Arg(100 << 10)->Arg(5 << 20);

}  // namespace
