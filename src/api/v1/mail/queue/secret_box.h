// SecretBox: seals the passwords of mails with their own account before
// they are stored, and opens them when the mail is sent.
//
// AES-256-GCM (OpenSSL EVP) under a key of 32 random bytes kept in a file
// of its own beside the store: made with mode 0600 at the first start when
// absent, read at every later one. A sealed value is the 12-byte nonce
// (random for each value), the ciphertext and the 16-byte tag; opening one
// that was altered, or sealed under another key, fails. The key never
// leaves this object, and no text of it reaches a log.
#ifndef MAILNOTIFY_API_V1_MAIL_QUEUE_SECRET_BOX_H_
#define MAILNOTIFY_API_V1_MAIL_QUEUE_SECRET_BOX_H_

#include <array>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mail::queue {

class SecretBox {
 public:
  static platform::Result<SecretBox> FromKeyFile(const std::string& path);
  explicit SecretBox(const std::array<unsigned char, 32>& key) : key_(key) {}

  platform::Result<std::string> Seal(std::string_view plain) const;
  platform::Result<std::string> Open(std::string_view sealed) const;

 private:
  std::array<unsigned char, 32> key_;
};

}  // namespace mail::queue

#endif  // MAILNOTIFY_API_V1_MAIL_QUEUE_SECRET_BOX_H_
