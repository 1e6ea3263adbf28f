#include "api/v1/mail/message.h"

namespace mail {

namespace {
constexpr std::string_view kContentType = "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
}  // namespace

std::string mailQQMessage(const std::vector<std::string>& to, std::string_view subject,
                          std::string_view content, std::string_view displayName,
                          std::string_view senderAddress) {
  std::size_t size = 3 + 7 + displayName.size() + 2 + senderAddress.size() + 10 + subject.size() +
                     kContentType.size() + content.size();
  for (const std::string& r : to) size += r.size() + 1;

  std::string text;
  text.reserve(size);
  text.append("To:");
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(to[i]);
  }
  text.append("\r\nFrom:").append(displayName);
  text.append("<").append(senderAddress).append(">");
  text.append("\r\nSubject:").append(subject);
  text.append(kContentType);
  text.append(content);
  return text;
}

}  // namespace mail
