#include "platform/dkim/signer.h"

#include <fcntl.h>
// The library's header is C and spells its booleans C's way.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dkim/ed25519_signature.h"

namespace platform::dkim {

struct Signer::Key {
  std::string domain;  // lower case
  std::string selector;
  dkim_alg_t algorithm;
  std::string pem;  // RSA: PKCS#8, the form the library reads
  EVP_PKEY* ed25519 = nullptr;  // Ed25519: the key itself (ed25519_signature.h)

  Key(std::string d, std::string s, dkim_alg_t a) : domain(std::move(d)), selector(std::move(s)), algorithm(a) {}
  Key(Key&& other) noexcept
      : domain(std::move(other.domain)),
        selector(std::move(other.selector)),
        algorithm(other.algorithm),
        pem(std::move(other.pem)),
        ed25519(std::exchange(other.ed25519, nullptr)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    OPENSSL_cleanse(pem.data(), pem.size());
    EVP_PKEY_free(ed25519);
  }
};

// The library reads the RSA key text again for every signature. OpenSSL 3.0
// decodes it through its provider store, whose locks every thread of the
// process would contend for: each signature runs in a library context of
// its own, taken from those idle here, so the threads share nothing.
struct Signer::Library {
  DKIM_LIB* lib = nullptr;
  std::mutex mutex;
  std::vector<OSSL_LIB_CTX*> idle;  // guarded by mutex

  ~Library() {
    if (lib != nullptr) dkim_close(lib);
    for (OSSL_LIB_CTX* ctx : idle) OSSL_LIB_CTX_free(ctx);
  }

  // An idle context, or a new one; null (OpenSSL's default) when none can
  // be made.
  OSSL_LIB_CTX* Take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        OSSL_LIB_CTX* ctx = idle.back();
        idle.pop_back();
        return ctx;
      }
    }
    return OSSL_LIB_CTX_new();
  }

  void Give(OSSL_LIB_CTX* ctx) {
    if (ctx == nullptr) return;
    std::lock_guard lock(mutex);
    idle.push_back(ctx);
  }
};

// The calling thread's OpenSSL work goes to one of the library's contexts
// for as long as this lives.
class Signer::ContextScope {
 public:
  explicit ContextScope(Library& library) : library_(library), ctx_(library.Take()) {
    before_ = OSSL_LIB_CTX_set0_default(ctx_);
  }
  ~ContextScope() {
    OSSL_LIB_CTX_set0_default(before_);
    library_.Give(ctx_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Library& library_;
  OSSL_LIB_CTX* ctx_;
  OSSL_LIB_CTX* before_ = nullptr;
};

namespace {

// The lists as the library takes them, ended by a null; it may keep the
// pointers, so they live as long as the program.
const auto kFieldList = [] {
  std::array<const char*, std::size(kSignedFields) + 1> list{};
  std::copy(std::begin(kSignedFields), std::end(kSignedFields), list.begin());
  return list;
}();
const char* const kOversigned[] = {"From", nullptr};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "OP PATH: text of errno", as the configuration's own file errors read.
Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

// The file's bytes, which the caller wipes.
Error ReadKeyFile(const std::string& path, std::string& out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  // A key file is a few kilobytes; a larger one is not a key, and reading
  // it whole would only spread whatever it holds around the heap.
  constexpr std::size_t kLimit = 64 * 1024;
  out.resize(kLimit);
  std::size_t size = 0;
  Error error;
  while (size < kLimit) {
    ssize_t n = ::read(fd, out.data() + size, kLimit - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = SystemError("read", path, errno);
      break;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return error;
}

// Never asks for a passphrase: OpenSSL's default would prompt on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

Result<Pkey> ParseKey(const std::string& path, const std::string& text) {
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!in) return Error("dkim: out of memory");
  Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key) return Error(path + ": not a PEM private key without a passphrase");
  return key;
}

// The key again as PKCS#8 PEM, in OpenSSL's secure heap while it is made.
Result<std::string> KeyText(const EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_secmem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("dkim: cannot encode the key");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<dkim_alg_t> Algorithm(const std::string& path, const EVP_PKEY* key, const std::string& named) {
  dkim_alg_t kind;
  if (EVP_PKEY_is_a(key, "RSA")) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < 1024) {
      return Error(path + ": an RSA key of " + std::to_string(bits) + " bits, under 1024");
    }
    kind = DKIM_SIGN_RSASHA256;
  } else if (EVP_PKEY_is_a(key, "ED25519")) {
    kind = DKIM_SIGN_ED25519SHA256;
  } else {
    const char* name = EVP_PKEY_get0_type_name(key);
    return Error(path + ": a " + std::string(name ? name : "different") + " key, neither RSA nor Ed25519");
  }
  if (named == "rsa-sha256" && kind != DKIM_SIGN_RSASHA256) {
    return Error(path + ": an Ed25519 key, not for rsa-sha256");
  }
  if (named == "ed25519-sha256" && kind != DKIM_SIGN_ED25519SHA256) {
    return Error(path + ": an RSA key, not for ed25519-sha256");
  }
  return kind;
}

Error LibraryError(DKIM_STAT status) {
  const char* text = dkim_getresultstr(status);
  return Error(std::string("dkim: ") + (text ? text : "failure"));
}

struct HandleDeleter {
  void operator()(DKIM* d) const { dkim_free(d); }
};
using Handle = std::unique_ptr<DKIM, HandleDeleter>;

const u_char* Bytes(std::string_view s) { return reinterpret_cast<const u_char*>(s.data()); }

// The message's header fields, each whole (its folded lines included)
// without its last line end, and its body after the empty line.
struct Parts {
  std::vector<std::string_view> fields;
  std::string_view body;
};

Parts Split(std::string_view message) {
  Parts parts;
  std::size_t pos = 0;
  while (pos < message.size()) {
    if (message.compare(pos, 2, "\r\n") == 0) {
      pos += 2;
      break;
    }
    std::size_t end = pos;
    for (;;) {
      end = message.find("\r\n", end);
      if (end == std::string_view::npos) {
        end = message.size();
        break;
      }
      bool folded = end + 2 < message.size() && (message[end + 2] == ' ' || message[end + 2] == '\t');
      if (!folded) break;
      end += 2;
    }
    parts.fields.push_back(message.substr(pos, end - pos));
    pos = end == message.size() ? end : end + 2;
  }
  parts.body = message.substr(pos);
  return parts;
}

// Hands the message to a signing handle: each header field, then the body.
DKIM_STAT Feed(DKIM* d, const Parts& parts) {
  DKIM_STAT status = DKIM_STAT_OK;
  for (std::string_view field : parts.fields) {
    status = dkim_header(d, const_cast<u_char*>(Bytes(field)), field.size());
    if (status != DKIM_STAT_OK) return status;
  }
  status = dkim_eoh(d);
  if (status != DKIM_STAT_OK) return status;
  if (!parts.body.empty()) {
    status = dkim_body(d, const_cast<u_char*>(Bytes(parts.body)), parts.body.size());
    if (status != DKIM_STAT_OK) return status;
  }
  return dkim_eom(d, nullptr);
}

}  // namespace

Result<std::unique_ptr<Signer>> Signer::Load(const std::vector<KeyFile>& files) {
  std::vector<Key> keys;
  for (const KeyFile& file : files) {
    std::string text;
    Error read = ReadKeyFile(file.path, text);
    Result<Pkey> key = read.ok() ? ParseKey(file.path, text) : Result<Pkey>(read);
    OPENSSL_cleanse(text.data(), text.size());
    if (!key.ok()) return key.error();
    Result<dkim_alg_t> algorithm = Algorithm(file.path, key->get(), file.algorithm);
    if (!algorithm.ok()) return algorithm.error();
    Key& made = keys.emplace_back(Lower(file.domain), file.selector, *algorithm);
    if (*algorithm == DKIM_SIGN_ED25519SHA256) {
      made.ed25519 = key->release();
      continue;
    }
    Result<std::string> pem = KeyText(key->get());
    if (!pem.ok()) return pem.error();
    made.pem = std::move(pem).value();
  }

  auto library = std::make_unique<Library>();
  library->lib = dkim_init(nullptr, nullptr);
  if (library->lib == nullptr) return Error("dkim: the library cannot start");
  DKIM_STAT status = dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS,
                                  const_cast<const char**>(kFieldList.data()), sizeof(char**));
  if (status == DKIM_STAT_OK) {
    status = dkim_options(library->lib, DKIM_OP_SETOPT, DKIM_OPTS_OVERSIGNHDRS,
                          const_cast<const char**>(kOversigned), sizeof(char**));
  }
  if (status != DKIM_STAT_OK) return LibraryError(status);
  return std::unique_ptr<Signer>(new Signer(std::move(library), std::move(keys)));
}

Signer::Signer(std::unique_ptr<Library> library, std::vector<Key> keys)
    : library_(std::move(library)), keys_(std::move(keys)) {}

Signer::~Signer() = default;

namespace {

bool Under(std::string_view domain, std::string_view parent) {
  if (domain.size() == parent.size()) return domain == parent;
  return domain.size() > parent.size() && domain.ends_with(parent) &&
         domain[domain.size() - parent.size() - 1] == '.';
}

}  // namespace

bool Signer::Covers(std::string_view domain) const {
  std::string lower = Lower(domain);
  for (const Key& key : keys_) {
    if (Under(lower, key.domain)) return true;
  }
  return false;
}

Result<std::string> Signer::Sign(std::string_view message, std::string_view from_domain) const {
  static constexpr std::string_view kName = "DKIM-Signature: ";
  std::string lower = Lower(from_domain);
  Parts parts = Split(message);
  std::string fields;
  std::optional<ContextScope> scope;
  for (const Key& key : keys_) {
    if (!Under(lower, key.domain)) continue;
    if (key.ed25519 != nullptr) {
      Result<std::string> field =
          Ed25519Field(key.ed25519, key.domain, key.selector, parts.fields, parts.body, std::time(nullptr));
      if (!field.ok()) return field.error();
      fields.append(*field);
      continue;
    }
    if (!scope) scope.emplace(*library_);
    DKIM_STAT status = DKIM_STAT_OK;
    Handle d(dkim_sign(library_->lib, Bytes("mailnotify"), nullptr,
                       reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(key.pem.c_str())),
                       Bytes(key.selector), Bytes(key.domain), DKIM_CANON_RELAXED,
                       DKIM_CANON_RELAXED, key.algorithm, -1, &status));
    if (!d) return LibraryError(status);
    status = Feed(d.get(), parts);
    if (status != DKIM_STAT_OK) return LibraryError(status);
    u_char* value = nullptr;
    std::size_t size = 0;
    status = dkim_getsighdr_d(d.get(), kName.size(), &value, &size);
    if (status != DKIM_STAT_OK) return LibraryError(status);
    fields.append(kName);
    fields.append(reinterpret_cast<const char*>(value), size);
    fields.append("\r\n");
  }
  return fields;
}

}  // namespace platform::dkim
