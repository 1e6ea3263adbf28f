// The Idempotency-Key header of the mail route: what a valid key is, and
// the pieces a keyed request is run with.
//
// A key is 1 to 255 characters of printable ASCII (0x20 to 0x7E), sent in
// exactly one Idempotency-Key field. The body is bound to its key by its
// SHA-256; a claim is held by a lease token of the request's own.
#ifndef MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_H_
#define MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/server.h"

namespace mail {

// A claim lasts this long unless renewed, and its request renews it this
// often: the claim of a replica that died frees about 10 s after its last
// renewal.
inline constexpr std::chrono::milliseconds kLeaseTime{10000};
inline constexpr std::chrono::milliseconds kLeaseRenewal{3000};

// The request's key: nullopt without the header, a failure saying why a
// key is not valid ("longer than 255 characters"), which the reply quotes
// after "invalid idempotency key: ".
platform::Result<std::optional<std::string>> IdempotencyKeyOf(const platform::http::Request& r);

// The SHA-256 of `body`, in lower-case hex.
std::string BodyDigest(std::string_view body);

// A mail's outcome as recorded under its key ("0:" or "1:TEXT"), and back.
std::string EncodeOutcome(std::string_view errorCode, std::string_view errorMessage);
bool DecodeOutcome(std::string_view recorded, std::string& errorCode, std::string& errorMessage);

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_IDEMPOTENCY_IDEMPOTENCY_H_
