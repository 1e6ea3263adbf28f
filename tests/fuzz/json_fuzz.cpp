// The JSON reader on arbitrary bytes, bound to the records the service
// decodes: the mail-send request and the configuration file.
//
// Beyond what the sanitizers catch, it checks that
// - the syntax verdict does not depend on the record bound: a text that
//   fails the syntax check fails with that same text for both records;
// - whatever a record holds after a decode (even one that failed on a value
//   of the wrong kind), its encoding decodes without error into a record
//   that encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  platform::Error syntax = platform::json::internal::Validate(text);

  models::MailRequestObj request;
  platform::Error request_error = platform::json::Decode(text, request);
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
  return 0;
}
