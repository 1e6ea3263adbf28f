/*
 * Parse fills a map from the reply text once, and Find answers from it with a copy.
 */
#include "platform/smtp/extensions.h"

#include <cctype>

namespace platform::smtp {

Extensions Extensions::Parse(std::string_view ehlo_text) {
  Extensions ext;
  std::size_t eol = ehlo_text.find('\n');
  while (eol != std::string_view::npos) {  // the first line is the greeting text
    ehlo_text.remove_prefix(eol + 1);
    eol = ehlo_text.find('\n');
    // On the last line eol is npos, so this takes all that is left and the loop ends.
    std::string_view entry = ehlo_text.substr(0, eol);
    std::size_t blank = entry.find(' ');
    std::string_view params = blank == std::string_view::npos ? "" : entry.substr(blank + 1);
    // A repeated keyword keeps its last parameters.
    ext.entries_.insert_or_assign(std::string(entry.substr(0, blank)), std::string(params));
  }
  return ext;
}

std::optional<std::string> Extensions::Find(std::string_view name) const {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::smtp
