#include "api/v1/mail/compose/message.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <random>

#include "api/v1/mail/compose/encoded_words.h"
#include "api/v1/mail/compose/folding.h"
#include "api/v1/mail/compose/mailbox.h"

namespace mail {

namespace {
constexpr std::string_view kTo = "To:";
constexpr std::string_view kFrom = "\r\nFrom:";
constexpr std::string_view kSubject = "\r\nSubject:";
constexpr std::string_view kContentType = "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
constexpr std::size_t kIdRandomBytes = 16;

// "Mon, 21 Dec 2026 05:50:00 +0000" (RFC 5322 section 3.3), in UTC.
std::string DateTime(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whether `d` may stand after the "@" of a Message-ID: a dot-atom-text
// (RFC 5322 section 3.2.3) or an address literal in brackets.
bool ValidIdDomain(std::string_view d) {
  if (d.empty()) return false;
  if (d.front() == '[') {
    if (d.size() < 3 || d.back() != ']') return false;
    for (char c : d.substr(1, d.size() - 2))
      if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
    return true;
  }
  if (d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return false;
  for (char c : d) {
    bool atext = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
    if (!atext) return false;
  }
  return true;
}

void SystemRandom(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  // OpenSSL's generator failing is next to unheard of; the identifier must
  // still be unique, not secret.
  std::random_device device;
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(device());
}

std::string MessageId(std::chrono::system_clock::time_point t, std::string_view sender,
                      const MessageOptions& options) {
  std::string_view domain = options.id_domain;
  if (domain.empty()) {
    std::size_t at = sender.rfind('@');
    domain = at == std::string_view::npos ? std::string_view() : sender.substr(at + 1);
  }
  if (!ValidIdDomain(domain)) domain = "localhost";

  unsigned char bytes[kIdRandomBytes];
  if (options.random) {
    options.random(bytes, sizeof bytes);
  } else {
    SystemRandom(bytes, sizeof bytes);
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::string id = fmt::format("<{:x}.", static_cast<unsigned long long>(micros));
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  id.append("@").append(domain).append(">");
  return id;
}

// The display name (mailbox.h) and address after "From:", the address
// parted from encoded words (or from a full line) by a blank.
void AppendFrom(std::string& text, std::string_view displayName, std::string_view senderAddress) {
  constexpr std::size_t kUsed = kFrom.size() - 2;  // "From:"
  std::size_t column = kUsed;
  if (AppendDisplayName(text, column, displayName)) {
    // An encoded word must be parted from the "<" that follows it; the
    // address goes on a line of its own when the words' line is full.
    text.append(column + 2 + senderAddress.size() + 1 > 76 ? "\r\n <" : " <");
  } else if (column > kUsed && column + senderAddress.size() + 2 > kFoldColumn) {
    text.append("\r\n <");
  } else {
    text.append("<");
  }
  text.append(senderAddress).append(">");
}

// The subject after "Subject:": as it is, folded at its blanks, unless it
// needs encoded words (or a run without blanks would pass 78).
void AppendSubject(std::string& text, std::string_view subject) {
  const std::size_t used = kSubject.size() - 2;  // "Subject:"
  std::size_t column = used;
  if (!NeedsEncoding(subject) && AppendFoldedAtBlanks(text, column, subject, kFoldColumn)) return;
  text.append(EncodeWords(subject, used));
}

}  // namespace

void AppendStandardHeaders(std::string& text, std::string_view subject,
                           std::string_view displayName, std::string_view senderAddress,
                           const MessageOptions& options) {
  text.append(kFrom);
  AppendFrom(text, displayName, senderAddress);
  text.append(kSubject);
  AppendSubject(text, subject);

  const auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  text.append("\r\nDate: ").append(DateTime(now));
  // An identifier cannot fold inside itself: a long one starts a line of
  // its own, which may still pass 78 with a very long domain.
  std::string id = MessageId(now, senderAddress, options);
  constexpr std::string_view kId = "\r\nMessage-ID:";
  text.append(kId).append(kId.size() - 2 + 1 + id.size() > kFoldColumn ? "\r\n " : " ").append(id);
  text.append("\r\nMIME-Version: 1.0");
}

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress) {
  return mailQQMessage(to, subject, content, displayName, senderAddress, MessageOptions());
}

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress, const MessageOptions& options) {
  // One allocation: the text is built once per delivery and may be large.
  std::size_t size = kTo.size() + kFrom.size() + displayName.size() + senderAddress.size() + 2 +
                     kSubject.size() + subject.size() + kContentType.size() + content.size();
  for (const std::string& rcpt : to) size += rcpt.size() + 1;
  if (options.standard_headers) size += 256 + (displayName.size() + subject.size()) * 2;

  std::string text;
  text.reserve(size);
  text.append(kTo);
  if (options.standard_headers) {
    std::size_t column = kTo.size();
    AppendList(text, column, to);
    AppendStandardHeaders(text, subject, displayName, senderAddress, options);
  } else {
    for (std::size_t i = 0; i < to.size(); ++i) {
      if (i > 0) text.push_back(',');
      text.append(to[i]);
    }
    text.append(kFrom).append(displayName).append("<").append(senderAddress).append(">");
    text.append(kSubject).append(subject);
  }
  text.append(kContentType);
  text.append(content);
  return text;
}

}  // namespace mail
