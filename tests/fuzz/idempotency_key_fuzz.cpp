// The Idempotency-Key header's rules on arbitrary header fields: the input
// is a request's fields, one a line, each a name, ':' and its value (a line
// without ':' is a name with an empty value).
//
// Beyond what the sanitizers catch, it checks that
// - a key is given back only from exactly one field of that name (in any
//   letter case), byte for byte, 1 to 255 printable ASCII characters;
// - without such a field there is no key and no failure;
// - every refusal is one of the reasons the reply quotes.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1/mail/idempotency/idempotency.h"
#include "platform/http/ascii.h"
#include "platform/http/server.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Only the fields are read; the body never is.
class Fields : public platform::http::Request {
 public:
  boost::asio::awaitable<platform::http::Body> ReadBody(std::size_t) override {
    std::abort();
  }
};

bool Printable(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

bool KnownReason(std::string_view why) {
  if (why == "empty" || why == "longer than 255 characters" ||
      why == "more than one Idempotency-Key field") {
    return true;
  }
  constexpr std::string_view kByte = "byte 0x";
  return why.substr(0, kByte.size()) == kByte &&
         why.find(" is not printable ASCII") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Fields request;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  const std::string* only = nullptr;
  int named = 0;
  for (const auto& [name, value] : request.headers) {
    if (!platform::http::EqualsIgnoreCase(name, "Idempotency-Key")) continue;
    ++named;
    only = &value;
  }

  platform::Result<std::optional<std::string>> key = mail::IdempotencyKeyOf(request);
  if (named == 0) {
    Check(key.ok() && !key->has_value(), "a key without the field");
    return 0;
  }
  if (named > 1) {
    Check(!key.ok() && key.error().text() == "more than one Idempotency-Key field",
          "two fields not refused as such");
    return 0;
  }
  const bool valid = !only->empty() && only->size() <= 255 && Printable(*only);
  if (valid) {
    Check(key.ok() && key->has_value() && **key == *only, "a valid key not given back as sent");
  } else {
    Check(!key.ok(), "an invalid key accepted");
    Check(KnownReason(key.error().text()), "a refusal without a known reason");
  }
  return 0;
}
