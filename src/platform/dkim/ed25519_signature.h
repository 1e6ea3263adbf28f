// Ed25519Field: a DKIM-Signature field for an Ed25519 key (RFC 8463
// ed25519-sha256, RFC 6376 relaxed/relaxed), made with OpenSSL.
//
// The signer's own part for Ed25519 keys, where OpenDKIM is not used:
// Debian's OpenDKIM 2.11 signs ed25519-sha256, but leaks the key it reads
// for every such signature (some 500 bytes a mail) and reads the key again
// each time, at many times the cost of the signature. Here the key is read
// once, at start.
//
// It signs what signer.h promises: the header fields of kSignedFields the
// message has, in the message's order (h=, each instance of a name listed
// once, taken from the bottom up as verifiers take them), From once more;
// the body whole; a timestamp. The field ends with CR LF and is folded so
// that its lines stay within 78 characters.
#ifndef MAILNOTIFY_PLATFORM_DKIM_ED25519_SIGNATURE_H_
#define MAILNOTIFY_PLATFORM_DKIM_ED25519_SIGNATURE_H_

#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::dkim {

// `fields`: the message's header fields in order, each whole (its folded
// lines included) without its last CR LF; `body`: what follows the empty
// line. Fails only when OpenSSL cannot sign, with "dkim: TEXT".
Result<std::string> Ed25519Field(EVP_PKEY* key, std::string_view domain, std::string_view selector,
                                 const std::vector<std::string_view>& fields, std::string_view body,
                                 std::time_t now);

}  // namespace platform::dkim

#endif  // MAILNOTIFY_PLATFORM_DKIM_ED25519_SIGNATURE_H_
