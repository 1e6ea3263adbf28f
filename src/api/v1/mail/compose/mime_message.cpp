#include "api/v1/mail/compose/mime_message.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstddef>
#include <random>
#include <utility>

#include "api/v1/mail/compose/folding.h"
#include "api/v1/mail/compose/mailbox.h"
#include "platform/http/ascii.h"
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

// A message/* part may only be 7bit (RFC 2046 section 5.2): its bytes in
// that form, with CR LF line ends, when they are 7-bit (no NUL) and in
// lines of at most 998 ended by CR LF or by LF alone; else false.
bool SevenBitMessage(std::string_view bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() + bytes.size() / 40);
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto u = static_cast<unsigned char>(bytes[i]);
    if (u == 0 || u >= 0x80) return false;
    if (u == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return false;
      continue;
    }
    if (u == '\n') {
      out.append("\r\n");
      line = 0;
      continue;
    }
    if (++line > kMaxLineLength) return false;
    out.push_back(bytes[i]);
  }
  return true;
}

// `in_related`: the part stands beside the HTML that shows it; any other
// part is an attachment, whatever the caller asked, or readers show it as
// part of the text.
Part AttachmentPart(MimeAttachment& a, bool in_related) {
  Part p;
  p.base64 = true;
  std::string_view type = a.content_type;
  if (type.empty()) type = "application/octet-stream";
  if (platform::http::EqualsIgnoreCase(type.substr(0, 8), "message/")) {
    if (SevenBitMessage(a.bytes, p.body)) {
      p.base64 = false;
    } else {
      // Base64 is not allowed for message/*: readers would lose the part.
      type = "application/octet-stream";
      p.body.clear();
    }
  }
  p.headers = std::string_view("Content-Type: ").size() + type.size() > kFoldColumn
                  ? fmt::format("Content-Type:\r\n {}\r\n", type)
                  : fmt::format("Content-Type: {}\r\n", type);
  p.headers += p.base64 ? "Content-Transfer-Encoding: base64\r\n" : "Content-Transfer-Encoding: 7bit\r\n";
  p.headers += Disposition(in_related ? "inline" : "attachment", a.filename);
  if (!a.content_id.empty()) {
    const bool fits = std::string_view("Content-ID: <>").size() + a.content_id.size() <= kFoldColumn;
    p.headers += fmt::format("Content-ID:{}<{}>\r\n", fits ? " " : "\r\n ", a.content_id);
  }
  if (p.base64) p.raw = std::move(a.bytes);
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

std::vector<std::string> HeaderAddresses(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // "To:" and "Cc: " take 4 at most; a folded item starts at 1.
  for (const std::string& item : items) out.push_back(HeaderMailbox(item, 4));
  return out;
}

}  // namespace

std::string BuildMimeMessage(MimeMail& mail, std::string_view displayName,
                             std::string_view senderAddress, const MessageOptions& options) {
  std::vector<Part> inline_parts;
  std::vector<Part> attached;
  for (MimeAttachment& a : mail.attachments) {
    if (a.is_inline && !mail.html.empty()) {
      inline_parts.push_back(AttachmentPart(a, true));
    } else {
      attached.push_back(AttachmentPart(a, false));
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
    std::string reply_to = HeaderMailbox(mail.reply_to, std::string_view("Reply-To: ").size());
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
