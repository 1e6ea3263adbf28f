// Quote: a string in double quotes with backslash escapes, as option error
// messages show a rejected value.
//
// '"' and '\\' get a backslash; printing characters stay as they are; \a \b
// \f \n \r \t \v stand for those controls; other characters that do not
// print become \xNN (below U+0080), \uNNNN or \UNNNNNNNN (lower-case hex);
// each byte that is not part of valid UTF-8 becomes \xNN.
//
// Not printing: the control characters, the space characters other than
// U+0020, the format characters, private-use code points and the
// noncharacters U+FFFE and U+FFFF. Unassigned code points count as printing.
#ifndef MAILNOTIFY_PLATFORM_FLAGS_QUOTE_H_
#define MAILNOTIFY_PLATFORM_FLAGS_QUOTE_H_

#include <string>
#include <string_view>

namespace platform::flags {

std::string Quote(std::string_view text);

}  // namespace platform::flags

#endif  // MAILNOTIFY_PLATFORM_FLAGS_QUOTE_H_
