/*
 * Builds one mail's text by appending header pieces and content to a string reserved up front;
 * each constant after the first begins with the CR LF that ends the header line before it, so the
 * pieces must go in this order.
 */
#include "api/v1/mail/message.h"

namespace mail {

namespace {
constexpr std::string_view kTo = "To:";
constexpr std::string_view kFrom = "\r\nFrom:";
constexpr std::string_view kSubject = "\r\nSubject:";
constexpr std::string_view kContentType = "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
}  // namespace

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress) {
  // One allocation: the text is built once per delivery and may be large.
  std::size_t size = kTo.size() + kFrom.size() + displayName.size() + senderAddress.size() + 2 +
                     kSubject.size() + subject.size() + kContentType.size() + content.size();
  // One byte more per recipient covers its comma; the first recipient has none, so the sum is an
  // upper bound.
  for (const std::string& rcpt : to) size += rcpt.size() + 1;

  std::string text;
  text.reserve(size);
  text.append(kTo);
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(to[i]);
  }
  text.append(kFrom).append(displayName).append("<").append(senderAddress).append(">");
  text.append(kSubject).append(subject);
  text.append(kContentType);
  text.append(content);
  return text;
}

}  // namespace mail
