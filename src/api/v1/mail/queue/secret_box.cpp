/*
 * Seals short values with AES-256-GCM under a 32-byte key kept in a file, which is created with
 * random bytes when it does not exist. A sealed value is the nonce, the ciphertext and the tag in
 * one string, so Open needs nothing but that string and the same key.
 */
#include "api/v1/mail/queue/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace mail::queue {

namespace {

// This is OpenSSL's default nonce length for GCM, which is why neither cipher setup sets one.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

platform::Error FileError(const char* op, const std::string& path) {
  return platform::Error(std::string("queue key file: ") + op + " " + path + ": " + std::strerror(errno));
}

}  // namespace

platform::Result<SecretBox> SecretBox::FromKeyFile(const std::string& path) {
  std::array<unsigned char, 32> key{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads to a new key. Any other failure is reported, since values sealed
  // under the old key could not be opened with a new one.
  if (fd < 0 && errno == ENOENT) {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return platform::Error("queue key file: no random bytes");
    }
    // O_EXCL: two starts at once never overwrite each other's key.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return FileError("create", path);
    // A short write counts as a failure, and fsync has the key on disk before anything is sealed
    // under it.
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return FileError("write", path);
    }
    return SecretBox(key);
  }
  if (fd < 0) return FileError("open", path);
  struct stat st {};
  // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
    ::close(fd);
    return platform::Error("queue key file: " + path + " must be readable by its owner only (mode 0600)");
  }
  const ssize_t n = ::read(fd, key.data(), key.size());
  char extra;
  // One byte more is asked for to notice a longer file: 33 bytes give n = 32 and more = 1.
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || more != 0) {
    return platform::Error("queue key file: " + path + " must hold exactly 32 bytes");
  }
  return SecretBox(key);
}

platform::Result<std::string> SecretBox::Seal(std::string_view plain) const {
  // A value of 20 bytes seals to 12 + 20 + 16 = 48.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a new nonce, because GCM loses its protection when one repeats under the same
  // key.
  if (RAND_bytes(bytes, kNonce) != 1) return platform::Error("seal: no random bytes");
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM ciphertext is as long as the plaintext; the final step adds no bytes but completes the
  // tag, so the tag is fetched after it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonce, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes + kNonce + plain.size()) != 1) {
    return platform::Error("seal: cipher failure");
  }
  return out;
}

platform::Result<std::string> SecretBox::Open(std::string_view sealed) const {
  // Exactly 28 bytes is a sealed empty value; anything less would make the subtraction below wrap
  // around.
  if (sealed.size() < kNonce + kTag) return platform::Error("open sealed value: too short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t size = sealed.size() - kNonce - kTag;
  std::string out(size, '\0');
  Cipher ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::array<unsigned char, kTag> tag;
  std::memcpy(tag.data(), bytes + kNonce + size, kTag);
  // The tag must be set before the final step, which checks it. Until that succeeds the decrypted
  // bytes are unproven, so a failure returns only the error.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes + kNonce,
                        static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return platform::Error("open sealed value: it was altered or sealed under another key");
  }
  return out;
}

}  // namespace mail::queue
