// Quoted-printable for text parts (RFC 2045 section 6.7).
//
// AppendQuotedPrintable appends the encoding of the text `text` to `out`.
// Each line end of the text (LF, or CR LF) becomes a CR LF line break; a
// lone CR, "=", every byte of 0x80 or more and every control character but
// the tab are written as "=XX" (upper-case hex); a blank or tab right
// before a line end or at the very end is encoded too, so no relay's
// stripping of trailing white space changes the text. Lines are cut with a
// soft break ("=" at the line's end) so none holds more than 76
// characters. The decoded text is the input with its line ends as CR LF.
#ifndef MAILNOTIFY_PLATFORM_MIME_QUOTED_PRINTABLE_H_
#define MAILNOTIFY_PLATFORM_MIME_QUOTED_PRINTABLE_H_

#include <string>
#include <string_view>

namespace platform::mime {

void AppendQuotedPrintable(std::string_view text, std::string& out);

}  // namespace platform::mime

#endif  // MAILNOTIFY_PLATFORM_MIME_QUOTED_PRINTABLE_H_
