// The signature of a webhook event, after the Standard Webhooks scheme.
//
// The secret is written "whsec_" and the key in Base64; the key is the
// decoded bytes (at least 16 of them). An event's signature is
// "v1," and the Base64 of HMAC-SHA256(key, ID "." TIMESTAMP "." BODY), the
// timestamp in whole seconds since the epoch, as its header says it.
#ifndef MAILNOTIFY_PLATFORM_WEBHOOKS_SIGNATURE_H_
#define MAILNOTIFY_PLATFORM_WEBHOOKS_SIGNATURE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::webhooks {

// The key of "whsec_BASE64"; the failure never quotes the secret.
Result<std::string> WebhookKey(std::string_view secret);

std::string WebhookSignature(std::string_view key, std::string_view id, std::int64_t timestamp,
                             std::string_view body);

}  // namespace platform::webhooks

#endif  // MAILNOTIFY_PLATFORM_WEBHOOKS_SIGNATURE_H_
