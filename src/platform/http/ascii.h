// ASCII letter case, as header names and tokens compare.
#ifndef MAILNOTIFY_PLATFORM_HTTP_ASCII_H_
#define MAILNOTIFY_PLATFORM_HTTP_ASCII_H_

#include <algorithm>
#include <string_view>

namespace platform::http {

// Whether `a` and `b` are equal when ASCII letters are compared without
// their case; every other byte must match exactly.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_ASCII_H_
