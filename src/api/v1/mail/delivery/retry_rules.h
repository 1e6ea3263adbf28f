// Which failed deliveries may be tried again, moved to another relay, or
// slow down an account; and how long a retry waits.
//
// A mail is tried again only when the relay cannot have accepted it:
//   - the connection could not be made or broke before the end of the
//     message went out (refused, unreachable, timed out, a temporary
//     resolver failure, the session lost mid-way);
//   - a 4xx reply, at any step up to and including the end of data.
// Never: a 5xx; a name that does not exist (a configuration fault); a
// certificate that fails verification, or any other failure of the
// client's own checks; a session lost after the end of the message went
// out and before its reply, since the relay may hold the mail.
//
// A failure to get the account's OAuth2 token (its TokenFault, see
// platform/error.h) is the token endpoint's, not the relay's: temporary
// (unreachable, timed out, 5xx, 429) it is tried again, a refusal of the
// client or grant is final; either way the relay could not be signed in,
// so the mail may go to the next relay.
//
// Only the texts of failures that are no reply (code 0) are read here: the
// connection's failures are told by the words the transport and TLS layers
// put in them (platform/tls/client.h, platform/smtp/connection.cpp).
#ifndef MAILNOTIFY_API_V1_MAIL_DELIVERY_RETRY_RULES_H_
#define MAILNOTIFY_API_V1_MAIL_DELIVERY_RETRY_RULES_H_

#include <chrono>
#include <cstdint>

#include "api/v1/mail/delivery/session.h"
#include "platform/error.h"

namespace mail {

enum class Verdict {
  kFinal,           // the failure is the mail's outcome
  kRetry,           // the relay cannot have the mail: it may be tried again
  kMaybeDelivered,  // the relay may hold the mail: never tried again
};

Verdict Judge(const Delivery& delivery);

// The relay could not be reached, or refused the session before any mail
// (a 4xx to the greeting, EHLO, STARTTLS or AUTH), or could not be signed
// in for want of a token: the mail may go to the next relay. A name that
// does not resolve counts as unreachable here.
bool Unreachable(const Delivery& delivery);

// A reply that says the relay is throttling the account: 421, 432, 450,
// 451, 452 or 454 with the enhanced code 4.7.x or 4.3.2, or the 454 that
// Amazon SES sends without one ("454 Throttling failure: ...").
bool Throttling(const platform::Error& error);

// The wait before retry `n` (from 1): first_delay x 2^(n-1), times
// `jitter`, which the caller draws from [0.8, 1.2].
std::chrono::milliseconds RetryDelay(std::uint32_t first_delay_seconds, std::uint32_t n,
                                     double jitter);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_DELIVERY_RETRY_RULES_H_
