#include "platform/dkim/ed25519_signature.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <memory>

#include "platform/dkim/signer.h"

namespace platform::dkim {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view NameOf(std::string_view field) {
  std::string_view name = field.substr(0, field.find(':'));
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  return name;
}

// RFC 6376 3.4.2: the name in lower case, ":", the value unfolded, every run
// of blanks one space, none around the colon or at the end; then CR LF.
void AppendRelaxedField(std::string& out, std::string_view field) {
  std::size_t colon = field.find(':');
  for (char c : NameOf(field)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.push_back(':');
  if (colon == std::string_view::npos) {
    out.append("\r\n");
    return;
  }
  bool blank = false;
  bool started = false;
  for (char c : field.substr(colon + 1)) {
    if (c == '\r' || c == '\n') continue;  // unfolding: the blank after stays
    if (IsBlank(c)) {
      blank = true;
      continue;
    }
    if (blank && started) out.push_back(' ');
    blank = false;
    started = true;
    out.push_back(c);
  }
  out.append("\r\n");
}

// RFC 6376 3.4.4: each line without blanks at its end and every run of
// blanks one space; the empty lines at the end dropped; a body that is not
// empty then ends with CR LF. The body's lines end with CR LF already.
std::string RelaxedBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pending_empty = 0;  // empty lines held back: they may end the body
  while (!body.empty()) {
    std::size_t end = body.find("\r\n");
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
    std::string canon;
    bool blank = false;
    for (char c : line) {
      if (IsBlank(c)) {
        blank = true;
        continue;
      }
      if (blank) canon.push_back(' ');
      blank = false;
      canon.push_back(c);
    }
    if (canon.empty()) {
      ++pending_empty;
      continue;
    }
    for (; pending_empty > 0; --pending_empty) out.append("\r\n");
    out.append(canon);
    out.append("\r\n");
  }
  return out;
}

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Appends `item` to the field, on a new line (CR LF TAB) when the current
// one would pass 78 characters; `line` counts the current line's length.
void Fold(std::string& field, std::size_t& line, std::string_view item, std::string_view gap) {
  if (line + gap.size() + item.size() > 78) {
    field.append("\r\n\t");
    line = 1;
  } else {
    field.append(gap);
    line += gap.size();
  }
  field.append(item);
  line += item.size();
}

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Result<std::string> Ed25519Field(EVP_PKEY* key, std::string_view domain, std::string_view selector,
                                 const std::vector<std::string_view>& fields, std::string_view body,
                                 std::time_t now) {
  // The fields to sign in the message's order; From once more, for none.
  std::vector<std::string_view> names;
  for (std::string_view field : fields) {
    std::string_view name = NameOf(field);
    for (const char* signed_name : kSignedFields) {
      if (SameName(name, signed_name)) {
        names.push_back(signed_name);
        break;
      }
    }
  }
  names.push_back("From");

  std::string canon_body = RelaxedBody(body);
  unsigned char body_hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canon_body.data()), canon_body.size(), body_hash);

  static constexpr std::string_view kName = "DKIM-Signature:";
  std::string field(kName);
  std::size_t line = kName.size();
  Fold(field, line, "v=1;", " ");
  Fold(field, line, "a=ed25519-sha256;", " ");
  Fold(field, line, "c=relaxed/relaxed;", " ");
  Fold(field, line, "d=" + std::string(domain) + ";", " ");
  Fold(field, line, "s=" + std::string(selector) + ";", " ");
  Fold(field, line, "t=" + std::to_string(static_cast<long long>(now)) + ";", " ");
  Fold(field, line, "bh=" + Base64(body_hash, sizeof body_hash) + ";", " ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string item = std::string(i == 0 ? "h=" : "") + std::string(names[i]) +
                       (i + 1 == names.size() ? ";" : ":");
    Fold(field, line, item, i == 0 ? " " : "");
  }
  Fold(field, line, "b=", " ");

  // What is signed: each listed field, an instance of its name taken from
  // the bottom up, then this field with b= empty and no line end.
  std::string data;
  std::vector<bool> used(fields.size(), false);
  for (std::string_view name : names) {
    for (std::size_t i = fields.size(); i-- > 0;) {
      if (!used[i] && SameName(NameOf(fields[i]), name)) {
        used[i] = true;
        AppendRelaxedField(data, fields[i]);
        break;
      }
    }
  }
  AppendRelaxedField(data, field);
  data.resize(data.size() - 2);
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);

  // RFC 8463: PureEdDSA over the SHA-256 of the data.
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), signature, &size, hash, sizeof hash) != 1) {
    return Error("dkim: Ed25519 signing failed");
  }
  std::string b = Base64(signature, size);
  for (std::size_t at = 0; at < b.size();) {
    std::size_t room = line < 78 ? 78 - line : 0;
    if (room == 0) {
      field.append("\r\n\t");
      line = 1;
      continue;
    }
    std::size_t n = std::min(room, b.size() - at);
    field.append(b, at, n);
    line += n;
    at += n;
  }
  field.append("\r\n");
  return field;
}

}  // namespace platform::dkim
