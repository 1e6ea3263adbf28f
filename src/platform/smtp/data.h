// The data stage's encoding of a message (RFC 5321 section 4.5.2).
//
// A lone LF becomes CR LF; a CR LF pair and a lone CR pass unchanged (so
// "\r\r\n" stays "\r\r\n"); a "." that begins a line, the first byte of
// the message included, is doubled. Finish ends an unended last line (CR
// LF, or only LF after a trailing lone CR) and appends the ".\r\n" line.
// Pure: the message may arrive in any number of pieces.
#ifndef MAILNOTIFY_PLATFORM_SMTP_DATA_H_
#define MAILNOTIFY_PLATFORM_SMTP_DATA_H_

#include <string>
#include <string_view>

namespace platform::smtp {

class DataEncoder {
 public:
  // Appends the encoded form of the next piece of the message to `out`.
  void Encode(std::string_view piece, std::string& out);
  // Appends the end of the data to `out`.
  void Finish(std::string& out);

 private:
  bool line_start_ = true;  // the next byte begins a line
  bool after_cr_ = false;   // the last byte was a CR
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_DATA_H_
