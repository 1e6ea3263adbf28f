// The token endpoint's reply on arbitrary input: the first two bytes pick
// the HTTP status (100 to 599), the rest is the body.
//
// Beyond what the sanitizers catch, it checks that a token comes only with
// a 2xx status and a lifetime within the clamp; and that a failure names
// the endpoint's failure on one line, carries its token fault and never an
// SMTP reply code. (Its text may quote the reply's error fields, whatever
// the endpoint put there, so it is not checked for the token.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "platform/oauth2/token_request.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  using platform::TokenFault;
  platform::Result<platform::oauth2::Token> got = platform::oauth2::ReadTokenReply(status, body, "login.test");
  if (got.ok()) {
    Check(status >= 200 && status <= 299, "a token with a failed status");
    Check(!got->access_token.empty(), "an empty token");
    Check(got->expires_in.count() >= 0 && got->expires_in <= platform::oauth2::kMaxLifetime,
          "a lifetime outside the clamp");
    return 0;
  }
  const platform::Error& e = got.error();
  Check(e.text().starts_with("oauth2 token: "), "a failure without its prefix");
  Check(e.text().find_first_of("\r\n") == std::string::npos, "a failure over several lines");
  Check(e.reply_code() == 0, "an HTTP status read as a reply code");
  const bool refusal = status >= 400 && status <= 499 && status != 429;
  Check(e.token_fault() == (refusal ? TokenFault::kRefused : TokenFault::kUnavailable),
        "a failure of the wrong kind");
  return 0;
}
