// The SMTP client's reply reading on arbitrary server output: lines as the
// connection cuts them, assembled into replies one after another, each
// checked against the codes the client waits for, and the text of each
// positive reply read as an EHLO extension list.
//
// Beyond what the sanitizers catch, it checks that a reply that completes
// without failure has a three-digit code, and that Expect agrees with it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "platform/smtp/extensions.h"
#include "platform/smtp/reply.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::smtp::ReplyBuilder builder;
  while (!input.empty()) {
    std::size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!builder.Add(line)) continue;

    platform::Result<platform::smtp::Reply> reply = builder.result();
    builder = platform::smtp::ReplyBuilder();
    if (!reply.ok()) continue;
    int code = reply->code;
    Check(code >= 100 && code <= 999, "reply code is not three digits");
    Check(platform::smtp::Expect(*reply, code).ok(), "a reply does not meet its own code");
    Check(platform::smtp::Expect(*reply, code / 10).ok(), "a reply does not meet its code class");
    Check(platform::smtp::Expect(*reply, code == 250 ? 251 : 250).failed(),
          "a reply meets another code");
    if (code / 10 == 25) {
      auto extensions = platform::smtp::Extensions::Parse(reply->text);
      (void)extensions.Find("AUTH");
      (void)extensions.Find("STARTTLS");
    }
  }
  return 0;
}
