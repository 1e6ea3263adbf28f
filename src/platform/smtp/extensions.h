// The extension list of an EHLO reply.
//
// The reply's text is split at LF; the first line (the server's greeting
// text) is skipped and each further line is one entry: the keyword up to
// the first blank, the parameters after it. Keywords are kept as the
// server sent them and looked up in upper case, so an entry sent as "auth"
// is never found.
#ifndef MAILNOTIFY_PLATFORM_SMTP_EXTENSIONS_H_
#define MAILNOTIFY_PLATFORM_SMTP_EXTENSIONS_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::smtp {

class Extensions {
 public:
  static Extensions Parse(std::string_view ehlo_text);

  // The parameters of `name` (upper-cased before the lookup), or none when
  // it is not offered.
  std::optional<std::string> Find(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_EXTENSIONS_H_
