// The JSON reader on arbitrary bytes, bound to the records the service
// decodes: the mail-send request and the configuration file.
//
// Beyond what the sanitizers catch, it checks that
// - the syntax verdict does not depend on the record bound: a text that
//   fails the syntax check fails with that same text for both records;
// - whatever a record holds after a decode (even one that failed on a value
//   of the wrong kind), its encoding decodes without error into a record
//   that encodes to the same text;
// - the raw ranges reported for senderPassword (which the handler blanks in
//   its log line) are in order, within the text and apart, and blanking them
//   leaves a request that decodes the same but for empty passwords.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/config.h"
#include "models/mail.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <typename R>
void CheckRoundTrip(const R& decoded) {
  std::string once = platform::json::Encode(decoded);
  R again;
  if (platform::Error e = platform::json::Decode(once, again); e.failed()) {
    Fail("encoding does not decode", e.text());
  }
  if (platform::json::Encode(again) != once) Fail("round trip changed the record", once);
}

// The text with every range replaced by "".
std::string Blank(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::string out;
  std::size_t at = 0;
  for (auto [begin, end] : ranges) {
    out.append(text.substr(at, begin - at)).append("\"\"");
    at = end;
  }
  return out.append(text.substr(at));
}

void CheckPasswordRanges(std::string_view text, const models::MailRequestObj& request,
                         const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::size_t at = 0;
  for (auto [begin, end] : ranges) {
    if (begin < at || end < begin || end > text.size()) Fail("password ranges out of order", text);
    at = end;
  }
  models::MailRequestObj blanked;
  std::string blank_text = Blank(text, ranges);
  if (platform::Error e = platform::json::Decode(blank_text, blanked); e.failed()) {
    Fail("blanked request does not decode", e.text());
  }
  models::MailRequestObj expected = request;
  for (models::MailInputObj& mail : expected.Inputs) mail.SenderPassword.clear();
  if (platform::json::Encode(blanked) != platform::json::Encode(expected)) {
    Fail("blanking changed more than the passwords", blank_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  platform::Error syntax = platform::json::internal::Validate(text);

  std::vector<std::pair<std::size_t, std::size_t>> passwords;
  platform::json::DecodeOptions options;
  options.on_field = [&](std::string_view record, std::string_view key, std::size_t begin,
                         std::size_t end) {
    if (record == "MailInputObj" && key == "senderPassword") passwords.emplace_back(begin, end);
  };
  models::MailRequestObj request;
  platform::Error request_error = platform::json::Decode(text, request, options);
  models::GlobalConfig config;
  platform::Error config_error = platform::json::Decode(text, config);

  if (syntax.failed()) {
    if (request_error.text() != syntax.text() || config_error.text() != syntax.text()) {
      Fail("syntax verdict differs by record", syntax.text());
    }
    return 0;
  }
  CheckRoundTrip(request);
  CheckRoundTrip(config);
  if (request_error.ok()) CheckPasswordRanges(text, request, passwords);
  return 0;
}
