#include "api/v1/mail/delivery/retry_rules.h"

#include <cctype>
#include <cmath>
#include <string>
#include <string_view>

namespace mail {

namespace {

bool Has(std::string_view text, std::string_view words) {
  return text.find(words) != std::string_view::npos;
}

// The certificate checks of the TLS layer: never tried again.
bool CertificateFailure(std::string_view text) {
  return Has(text, "certificate") || Has(text, "no server name to check");
}

// A failure to reach the relay or to keep talking to it, as opposed to a
// check of the client's own ("unencrypted connection", "smtp: server
// doesn't support AUTH", an unreadable reply).
bool LinkFailure(std::string_view text, bool count_unknown_names) {
  if (Has(text, "lookup ")) {
    // "host not found (non-authoritative), try again later" is the
    // resolver's temporary failure, and so is a resolver that did not
    // answer in time; any other lookup failure is final.
    return count_unknown_names || Has(text, "try again") || text.ends_with(": timed out");
  }
  if (Has(text, "tls handshake with ")) return !CertificateFailure(text);
  // "dial tcp ADDR: address ADDR: ..." is an address that does not parse.
  if (Has(text, "dial tcp ")) return !Has(text, ": address ");
  return Has(text, "smtp: timed out ") ||
         Has(text, "smtp: reading the ") || Has(text, "smtp: sending ") ||
         Has(text, "smtp: connection to ");
}

}  // namespace

Verdict Judge(const Delivery& delivery) {
  switch (delivery.error.token_fault()) {
    case platform::TokenFault::kNone: break;
    case platform::TokenFault::kRefused: return Verdict::kFinal;
    case platform::TokenFault::kUnavailable:
    case platform::TokenFault::kUnreachable: return Verdict::kRetry;
  }
  const int code = delivery.error.reply_code();
  if (code >= 500) return Verdict::kFinal;
  if (code >= 400) return Verdict::kRetry;
  if (delivery.end_sent) return Verdict::kMaybeDelivered;
  return LinkFailure(delivery.error.text(), false) ? Verdict::kRetry : Verdict::kFinal;
}

bool Unreachable(const Delivery& delivery) {
  if (!delivery.opening) return false;
  if (delivery.error.token_fault() != platform::TokenFault::kNone) return true;
  const int code = delivery.error.reply_code();
  if (code >= 400 && code <= 499) return true;
  return code == 0 && LinkFailure(delivery.error.text(), true);
}

bool Throttling(const platform::Error& error) {
  const int code = error.reply_code();
  if (code != 421 && code != 432 && code != 450 && code != 451 && code != 452 && code != 454) {
    return false;
  }
  // The reply is "%03d %s" at the end of any prefix the step put before it.
  const std::string& text = error.text();
  const std::string head = std::to_string(code) + " ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(text).substr(at + head.size());
  const std::string_view enhanced = rest.substr(0, rest.find_first_of(" \n"));
  if (enhanced.starts_with("4.7.") && enhanced.size() > 4 &&
      std::isdigit(static_cast<unsigned char>(enhanced[4]))) {
    return true;
  }
  if (enhanced == "4.3.2") return true;
  return code == 454 && rest.starts_with("Throttling");
}

std::chrono::milliseconds RetryDelay(std::uint32_t first_delay_seconds, std::uint32_t n,
                                     double jitter) {
  const double seconds = first_delay_seconds * std::ldexp(1.0, static_cast<int>(n) - 1) * jitter;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace mail
