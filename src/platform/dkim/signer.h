// Signer: DKIM signatures (RFC 6376; Ed25519 by RFC 8463): RSA ones made
// by OpenDKIM, Ed25519 ones with OpenSSL (ed25519_signature.h says why).
//
// A Signer holds signing keys read once, at start, from PEM files (PKCS#8
// or the traditional RSA form, without a passphrase): RSA of at least 1024
// bits for rsa-sha256, or Ed25519 for ed25519-sha256. Each key belongs to a
// domain and a selector. For a message whose From domain is a key's domain
// or lies under it, Sign makes one DKIM-Signature field per such key, in
// the order the keys were given: d= the key's domain, relaxed/relaxed, a
// timestamp, the body signed whole (no l=), and of the header fields below
// those the message has; From is listed once more than it occurs, so that
// a From added on the way breaks the signature.
//
// The key text lives only in this object, is wiped when it goes, and no
// error text quotes it or names more of it than its kind and size. A Signer
// is never changed after Load: Sign may run on any thread at once.
#ifndef MAILNOTIFY_PLATFORM_DKIM_SIGNER_H_
#define MAILNOTIFY_PLATFORM_DKIM_SIGNER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::dkim {

// The header fields a signature covers where the message has them.
inline constexpr const char* kSignedFields[] = {
    "From",     "To",      "Cc",          "Subject",        "Date",
    "Message-ID", "Reply-To", "MIME-Version", "Content-Type", "List-Unsubscribe",
    "List-Unsubscribe-Post", "In-Reply-To", "References"};

struct KeyFile {
  std::string domain;
  std::string selector;  // a DNS label or labels: the key is published at SELECTOR._domainkey.DOMAIN
  std::string path;      // the PEM file
  // "rsa-sha256" or "ed25519-sha256"; empty: the one the key's kind signs.
  std::string algorithm;
};

class Signer {
 public:
  // Reads and checks every key. The first failure is returned as
  // "open PATH: no such file or directory" (or the system's other texts,
  // "read PATH: is a directory"), "PATH: not a PEM private key without a
  // passphrase", "PATH: a KIND key, neither RSA nor Ed25519", "PATH: an RSA
  // key of N bits, under 1024", "PATH: an Ed25519 key, not for rsa-sha256"
  // (and the other way round), or "dkim: TEXT" when the library cannot
  // start.
  static Result<std::unique_ptr<Signer>> Load(const std::vector<KeyFile>& keys);

  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();

  // True when some key's domain is `domain` (any letter case) or a parent
  // of it.
  bool Covers(std::string_view domain) const;

  // The DKIM-Signature fields, each ended by CR LF, of every key that
  // covers `from_domain`, for `message` exactly as the relay will store it:
  // header fields, an empty line, the body, every line ended by CR LF. Empty
  // when no key covers the domain. A message the library cannot read fails
  // with "dkim: TEXT".
  Result<std::string> Sign(std::string_view message, std::string_view from_domain) const;

 private:
  struct Key;
  struct Library;
  class ContextScope;
  Signer(std::unique_ptr<Library> library, std::vector<Key> keys);

  std::unique_ptr<Library> library_;
  std::vector<Key> keys_;
};

}  // namespace platform::dkim

#endif  // MAILNOTIFY_PLATFORM_DKIM_SIGNER_H_
