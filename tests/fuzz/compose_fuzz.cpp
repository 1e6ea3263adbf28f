// The MIME composer on arbitrary request fields: the caller's header
// fields and attachments are checked as a request's are, and a mail that
// passes is built and read back.
//
// Beyond what the sanitizers catch, a built message must be 7-bit, with
// CR LF line ends only, no line over 998 octets, and no header line (the
// message's or a part's) over 78 characters unless it cannot fold: a field
// name and one run without blanks. Read back by a small MIME reader here,
// its leaves must decode to the fields: the text and the HTML (line ends
// aside), each attachment's bytes in order (a 7-bit message/* with its
// line ends as CR LF), and each caller field, unfolded, to its value.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1/mail/compose/attachments.h"
#include "api/v1/mail/compose/caller_headers.h"
#include "api/v1/mail/compose/mailbox.h"
#include "api/v1/mail/compose/mime_message.h"
#include "platform/mime/base64.h"

namespace {

// The message under test, shown with a failed check.
std::string_view shown;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::abort();
  }
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header line over 78 is allowed only where nothing could fold it: a
// field name and one run without blanks, or blanks at its end (which no
// fold can move).
void CheckHeaderLine(std::string_view line) {
  while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
  if (line.size() <= 78) return;
  std::size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i == 0) {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) i = colon + 1;
    while (i < line.size() && Blank(line[i])) ++i;
  }
  // A fold goes before a blank that a non-blank follows.
  for (; i + 1 < line.size(); ++i) {
    Check(!Blank(line[i]) || Blank(line[i + 1]), "a header line over 78 has no blank to fold at");
  }
}

struct Entity {
  std::vector<std::pair<std::string, std::string>> fields;  // unfolded, in order
  std::string_view body;
};

std::string Field(const Entity& e, std::string_view name) {
  for (const auto& [n, v] : e.fields) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return "";
}

Entity Read(std::string_view text) {
  Entity e;
  std::size_t end = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, end == std::string_view::npos ? text.size() : end);
  e.body = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
  if (head.starts_with("\r\n")) {  // a part without header lines
    e.body = text.substr(2);
    return e;
  }
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t nl = head.find("\r\n", start);
    std::string_view line = head.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    CheckHeaderLine(line);
    if (!line.empty() && Blank(line[0])) {
      Check(!e.fields.empty(), "a folded line continues a field");
      e.fields.back().second.append(line);
    } else {
      std::size_t colon = line.find(':');
      Check(colon != std::string_view::npos, "a header line has a colon");
      e.fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 2;
  }
  for (auto& [n, v] : e.fields) {
    std::size_t b = 0;
    while (b < v.size() && Blank(v[b])) ++b;
    v.erase(0, b);
  }
  return e;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeQp(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out.push_back(s[i]);
    } else if (s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      Check(i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0, "quoted-printable is well formed");
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

std::string Lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

struct Leaves {
  std::string text, html;
  std::vector<std::string> files;
};

void Walk(std::string_view text, Leaves& leaves) {
  Entity e = Read(text);
  std::string type = Field(e, "Content-Type");
  if (type.starts_with("multipart/")) {
    std::size_t at = type.find("boundary=\"");
    Check(at != std::string::npos, "a multipart has a boundary");
    std::string boundary = type.substr(at + 10, type.find('"', at + 10) - (at + 10));
    const std::string open = "--" + boundary + "\r\n", delimiter = "\r\n--" + boundary;
    Check(e.body.starts_with(open), "the first part opens the body");
    std::string_view rest = e.body.substr(open.size());
    for (;;) {
      std::size_t next = rest.find(delimiter);
      Check(next != std::string_view::npos, "every part is closed");
      Walk(rest.substr(0, next), leaves);
      rest.remove_prefix(next + delimiter.size());
      if (rest.starts_with("--")) {
        Check(rest == "--\r\n" || rest == "--", "nothing follows the close delimiter but its line end");
        return;
      }
      Check(rest.starts_with("\r\n"), "a delimiter ends its line");
      rest.remove_prefix(2);
    }
  }
  std::string cte = Field(e, "Content-Transfer-Encoding");
  std::transform(type.begin(), type.end(), type.begin(), [](char c) { return std::tolower(c); });
  if (type.starts_with("text/") && Field(e, "Content-Disposition").empty()) {
    Check(cte == "quoted-printable", "text parts are quoted-printable");
    (type.starts_with("text/html") ? leaves.html : leaves.text) = DecodeQp(e.body);
    return;
  }
  if (cte == "base64") {
    platform::Result<std::string> bytes = platform::mime::DecodeBase64(e.body);
    Check(bytes.ok(), "an attachment's Base64 decodes");
    leaves.files.push_back(*bytes);
  } else {
    Check(cte == "7bit" && type.starts_with("message/"), "only message/* goes as 7bit");
    leaves.files.emplace_back(e.body);
  }
}

// Whether a message/* attachment may go as 7bit: 7-bit without NUL, every
// CR before an LF, lines of at most 998.
bool SevenBit(std::string_view s) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u == 0 || u >= 0x80 || (u == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) return false;
    if (u == '\n') {
      line = 0;
    } else if (u != '\r' && ++line > 998) {
      return false;
    }
  }
  return true;
}

// What a message/* part carries when it goes as 7bit: line ends as CR LF.
std::string Crlf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mail::MimeMail m;
  for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) m.to.push_back(in.ConsumeRandomLengthString(120));
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) m.cc.push_back(in.ConsumeRandomLengthString(120));
  if (in.ConsumeBool()) m.reply_to = in.ConsumeRandomLengthString(120);
  m.subject = in.ConsumeRandomLengthString(200);
  m.text = in.ConsumeRandomLengthString(300);
  if (in.ConsumeBool()) m.html = in.ConsumeRandomLengthString(300);
  const std::string display = in.ConsumeRandomLengthString(100);
  platform::json::StringPairs headers;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string name = in.ConsumeRandomLengthString(40);
    headers.emplace_back(std::move(name), in.ConsumeRandomLengthString(200));
  }
  std::vector<models::MailAttachmentObj> objects;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    models::MailAttachmentObj a;
    a.Filename = in.ConsumeRandomLengthString(100);
    a.ContentType = in.PickValueInArray<std::string>(
        {"", "application/pdf", "message/rfc822", "Message/Global", "multipart/mixed", "text/plain",
         in.ConsumeRandomLengthString(30)});
    std::string bytes = in.ConsumeRandomLengthString(400);
    if (in.ConsumeBool()) {
      platform::mime::AppendBase64Lines(bytes, a.Content);
    } else {
      a.Content = bytes;  // anything a caller may send
    }
    a.Inline = in.ConsumeBool();
    if (in.ConsumeBool()) a.ContentId = in.ConsumeRandomLengthString(40);
    objects.push_back(std::move(a));
  }

  // What the submission refuses before composing.
  if (m.subject.empty() || (m.text.empty() && m.html.empty()) || HasLineEnd(m.subject) || HasLineEnd(display) ||
      HasLineEnd(m.reply_to)) {
    return 0;
  }
  for (const std::vector<std::string>* list : {&m.to, &m.cc}) {
    for (const std::string& item : *list) {
      if (HasLineEnd(item)) return 0;
    }
  }
  std::vector<std::string> items = m.to;
  items.insert(items.end(), m.cc.begin(), m.cc.end());
  if (!m.reply_to.empty()) items.push_back(m.reply_to);
  // A non-ASCII address goes only with SMTPUTF8, which takes UTF-8 in the
  // header too (RFC 6532): the 7-bit checks do not apply to it.
  for (const std::string& item : items) {
    if (mail::MailboxFault(item) != nullptr) return 0;
    for (char c : mail::EnvelopeAddress(item)) {
      if (static_cast<unsigned char>(c) >= 0x80) return 0;
    }
  }
  platform::Result<std::string> fields = mail::CallerHeaderLines(headers, 32);
  if (!fields.ok()) return 0;
  m.extra_headers = *fields;
  std::vector<models::MailAttachmentObj> copies = objects;
  platform::Result<std::vector<mail::MimeAttachment>> read = mail::ReadAttachments(copies);
  if (!read.ok()) return 0;
  m.attachments = *read;
  std::vector<std::string> bytes;
  for (const mail::MimeAttachment& a : m.attachments) bytes.push_back(a.bytes);

  mail::MimeMail copy = m;
  std::string message = mail::BuildMimeMessage(copy, display, "ops@example.org", mail::MessageOptions{});
  shown = message;

  std::size_t line = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    Check(static_cast<unsigned char>(c) < 0x80, "every byte is 7-bit");
    if (c == '\r') {
      Check(i + 1 < message.size() && message[i + 1] == '\n', "CR only before LF");
    } else if (c == '\n') {
      Check(i > 0 && message[i - 1] == '\r', "LF only after CR");
      line = 0;
    } else {
      Check(++line <= 998, "no line over 998 octets");
    }
  }

  Leaves leaves;
  Walk(message, leaves);
  Check(Lf(leaves.text) == Lf(m.text), "the text part decodes to the text");
  Check(Lf(leaves.html) == Lf(m.html), "the HTML part decodes to the HTML");
  // Inline parts stand beside the HTML, before the other attachments.
  std::vector<std::string> want;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const bool beside_html = m.attachments[i].is_inline && !m.html.empty();
      if (beside_html != (pass == 0)) continue;
      std::string type = m.attachments[i].content_type;
      std::transform(type.begin(), type.end(), type.begin(), [](char c) { return std::tolower(c); });
      want.push_back(type.starts_with("message/") && SevenBit(bytes[i]) ? Crlf(bytes[i]) : bytes[i]);
    }
  }
  Check(leaves.files == want, "the attachments decode to their bytes, in order");

  Entity head = Read(message);
  for (const auto& [name, value] : headers) {
    bool ascii = true;
    for (char c : value) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) continue;
    std::string got = Field(head, name);
    std::string unfolded;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got.compare(i, 2, "\r\n") == 0) {
        ++i;
        continue;
      }
      unfolded.push_back(got[i]);
    }
    std::size_t lead = 0;
    while (lead < value.size() && Blank(value[lead])) ++lead;
    Check(unfolded == value.substr(lead), "a caller field unfolds to its value");
  }
  return 0;
}
