#include "api/v1/mail/compose/mime_message.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstddef>
#include <random>
#include <utility>

#include "api/v1/mail/compose/encoded_words.h"
#include "api/v1/mail/compose/folding.h"
#include "platform/mime/base64.h"
#include "platform/mime/quoted_printable.h"

namespace mail {

namespace {

constexpr std::size_t kBoundaryRandomBytes = 12;

// One part: its header lines (each ended by CR LF) and either an encoded
// body, bytes still to be Base64-encoded, or parts of a multipart.
struct Part {
  std::string headers;
  std::string body;
  std::string raw;
  bool base64 = false;
  std::string boundary;
  std::vector<Part> children;
};

Part TextPart(std::string_view subtype, std::string_view text) {
  Part p;
  p.headers = fmt::format("Content-Type: text/{}; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                          subtype);
  platform::mime::AppendQuotedPrintable(text, p.body);
  return p;
}

// RFC 2231's attribute-char: what may stand unencoded in an extended value.
bool AttributeChar(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The file name parameter on the lines after `disposition`, which stands on
// a line holding "Content-Disposition: " already.
std::string Disposition(std::string_view disposition, std::string_view name) {
  constexpr std::string_view kField = "Content-Disposition: ";
  bool simple = name.find("=?") == std::string_view::npos;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 127 || c == '"' || c == '\\') simple = false;
  }
  std::string out = std::string(kField) + std::string(disposition) + ";";
  if (simple) {
    const std::size_t param = std::string_view(" filename=\"\"").size() + name.size();
    if (out.size() + param <= kFoldColumn) return out + fmt::format(" filename=\"{}\"\r\n", name);
    if (param <= kFoldColumn) return out + fmt::format("\r\n filename=\"{}\"\r\n", name);
  }
  std::string value;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (AttributeChar(u)) {
      value.push_back(c);
    } else {
      value += fmt::format("%{:02X}", u);
    }
  }
  if (std::string_view(" filename*=UTF-8''").size() + value.size() <= kFoldColumn) {
    return out + "\r\n filename*=UTF-8''" + value + "\r\n";
  }
  // Numbered sections, each on a line of its own; a "%XX" is never cut.
  std::size_t i = 0;
  for (int n = 0; i < value.size(); ++n) {
    std::string head = fmt::format(" filename*{}*={}", n, n == 0 ? "UTF-8''" : "");
    std::size_t room = kFoldColumn - head.size() - 1;  // the ";" after it
    std::size_t end = std::min(value.size(), i + room);
    // Back off to the start of a %XX that the cut would split ("%" stands
    // only at such a start: a "%" of the name is itself encoded).
    if (end < value.size()) {
      if (value[end - 1] == '%') {
        end -= 1;
      } else if (end >= i + 2 && value[end - 2] == '%') {
        end -= 2;
      }
    }
    out += "\r\n" + head + value.substr(i, end - i);
    i = end;
    if (i < value.size()) out += ";";
  }
  return out + "\r\n";
}

Part AttachmentPart(MimeAttachment& a) {
  Part p;
  p.base64 = true;
  std::string_view type = a.content_type;
  if (type.empty()) type = "application/octet-stream";
  p.headers = std::string_view("Content-Type: ").size() + type.size() > kFoldColumn
                  ? fmt::format("Content-Type:\r\n {}\r\n", type)
                  : fmt::format("Content-Type: {}\r\n", type);
  p.headers += "Content-Transfer-Encoding: base64\r\n";
  p.headers += Disposition(a.is_inline ? "inline" : "attachment", a.filename);
  if (!a.content_id.empty()) {
    const bool fits = std::string_view("Content-ID: <>").size() + a.content_id.size() <= kFoldColumn;
    p.headers += fmt::format("Content-ID:{}<{}>\r\n", fits ? " " : "\r\n ", a.content_id);
  }
  p.raw = std::move(a.bytes);
  a.bytes = std::string();
  return p;
}

void SystemRandom(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  std::random_device device;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(device());
}

// Whether `needle` stands in a part's text that a boundary could clash with:
// headers and text bodies, at every depth. Base64 bodies cannot hold it,
// since a boundary holds "_", which is not of Base64's alphabet.
bool Occurs(const Part& p, std::string_view needle) {
  if (p.headers.find(needle) != std::string::npos) return true;
  if (!p.base64 && p.body.find(needle) != std::string::npos) return true;
  for (const Part& c : p.children) {
    if (Occurs(c, needle)) return true;
  }
  return false;
}

Part Multipart(std::string_view subtype, std::vector<Part> children, const MessageOptions& options) {
  Part p;
  p.children = std::move(children);
  for (unsigned attempt = 0;; ++attempt) {
    unsigned char bytes[kBoundaryRandomBytes];
    if (options.random) {
      options.random(bytes, sizeof bytes);
    } else {
      SystemRandom(bytes, sizeof bytes);
    }
    std::string b = "=_";
    for (unsigned char c : bytes) b += fmt::format("{:02x}", c);
    if (attempt > 0) b += fmt::format("_{}", attempt);
    bool clash = false;
    for (const Part& c : p.children) clash = clash || Occurs(c, b);
    if (!clash) {
      p.boundary = std::move(b);
      break;
    }
  }
  p.headers = fmt::format("Content-Type: multipart/{};\r\n boundary=\"{}\"\r\n", subtype, p.boundary);
  return p;
}

std::size_t ContentSize(const Part& p);

// A part as it stands inside its parent: headers, empty line, body.
std::size_t PartSize(const Part& p) { return p.headers.size() + 2 + ContentSize(p); }

std::size_t ContentSize(const Part& p) {
  if (p.children.empty()) return p.base64 ? platform::mime::Base64LinesSize(p.raw.size()) : p.body.size();
  std::size_t size = 0;
  for (const Part& c : p.children) size += 2 + p.boundary.size() + 2 + PartSize(c) + 2;
  return size + 2 + p.boundary.size() + 2;
}

void AppendContent(Part& p, std::string& out);

void AppendPart(Part& p, std::string& out) {
  out.append(p.headers).append("\r\n");
  AppendContent(p, out);
}

void AppendContent(Part& p, std::string& out) {
  if (p.children.empty()) {
    if (p.base64) {
      platform::mime::AppendBase64Lines(p.raw, out);
      std::string().swap(p.raw);
    } else {
      out.append(p.body);
      std::string().swap(p.body);
    }
    return;
  }
  for (Part& c : p.children) {
    out.append("--").append(p.boundary).append("\r\n");
    AppendPart(c, out);
    out.append("\r\n");
  }
  out.append("--").append(p.boundary).append("--");
}

// An address item with its display name as encoded words where needed; its
// first line starts at `column`.
std::string HeaderAddress(const std::string& item, std::size_t column) {
  if (!NeedsEncoding(item)) return item;
  std::size_t end = item.size();
  while (end > 0 && Blank(item[end - 1])) --end;
  const std::size_t open = item.rfind('<', end);
  if (end == 0 || item[end - 1] != '>' || open == std::string::npos) return item;
  std::string_view name(item.data(), open);
  std::string_view address(item.data() + open, end - open);
  while (!name.empty() && Blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
  if (NeedsEncoding(address) || name.empty()) return item;
  // Blanks before the name stay: the list's fold may use them.
  std::size_t lead = 0;
  while (lead < item.size() && Blank(item[lead])) ++lead;
  std::string words = EncodeWords(name, column + lead);
  const std::size_t last = ColumnAfter(column + lead, words);
  // The address on the words' last line when it fits there, with room for
  // the comma of a list after it.
  const char* gap = last + 1 + address.size() + 1 > kFoldColumn ? "\r\n " : " ";
  return item.substr(0, lead) + words + gap + std::string(address);
}

std::vector<std::string> HeaderAddresses(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // "To:" and "Cc: " take 4 at most; a folded item starts at 1.
  for (const std::string& item : items) out.push_back(HeaderAddress(item, 4));
  return out;
}

}  // namespace

std::string BuildMimeMessage(MimeMail& mail, std::string_view displayName,
                             std::string_view senderAddress, const MessageOptions& options) {
  std::vector<Part> inline_parts;
  std::vector<Part> attached;
  for (MimeAttachment& a : mail.attachments) {
    if (a.is_inline && !mail.html.empty()) {
      inline_parts.push_back(AttachmentPart(a));
    } else {
      attached.push_back(AttachmentPart(a));
    }
  }

  Part body;
  std::vector<Part> texts;
  if (!mail.text.empty()) texts.push_back(TextPart("plain", mail.text));
  if (!mail.html.empty()) {
    Part html = TextPart("html", mail.html);
    if (!inline_parts.empty()) {
      inline_parts.insert(inline_parts.begin(), std::move(html));
      html = Multipart("related", std::move(inline_parts), options);
    }
    texts.push_back(std::move(html));
  }
  if (texts.size() == 1) {
    body = std::move(texts.front());
  } else {
    body = Multipart("alternative", std::move(texts), options);
  }
  if (!attached.empty()) {
    attached.insert(attached.begin(), std::move(body));
    body = Multipart("mixed", std::move(attached), options);
  }

  std::string head = "To:";
  std::size_t column = head.size();
  AppendList(head, column, HeaderAddresses(mail.to));
  if (!mail.cc.empty()) {
    head.append("\r\nCc: ");
    column = 4;
    AppendList(head, column, HeaderAddresses(mail.cc));
  }
  AppendStandardHeaders(head, mail.subject, displayName, senderAddress, options);
  if (!mail.reply_to.empty()) {
    std::string reply_to = HeaderAddress(mail.reply_to, std::string_view("Reply-To: ").size());
    head.append("\r\nReply-To:");
    head.append(std::string_view("Reply-To: ").size() + reply_to.size() > kFoldColumn &&
                        reply_to.find("\r\n") == std::string::npos
                    ? "\r\n "
                    : " ");
    head.append(reply_to);
  }
  head.append(mail.extra_headers);
  head.append("\r\n");

  std::string text;
  text.reserve(head.size() + PartSize(body) + 2);
  text.append(head);
  AppendPart(body, text);
  if (!body.children.empty()) text.append("\r\n");
  return text;
}

}  // namespace mail
