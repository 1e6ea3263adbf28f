// The encoding of a message for the server (RFC 5321 section 4.5.2, and
// RFC 3030 for BDAT).
//
// A lone LF becomes CR LF; a CR LF pair and a lone CR pass unchanged (so
// "\r\r\n" stays "\r\r\n"). After DATA (kDotStuffed), a "." that begins a
// line, the first byte of the message included, is doubled, and Finish ends
// an unended last line (CR LF, or only LF after a trailing lone CR) and
// appends the ".\r\n" line. As the content of a BDAT chunk (kChunk), dots
// pass unchanged and Finish only ends an unended last line, so the server
// stores the same bytes either way. Pure: the message may arrive in any
// number of pieces.
#ifndef MAILNOTIFY_PLATFORM_SMTP_DATA_H_
#define MAILNOTIFY_PLATFORM_SMTP_DATA_H_

#include <string>
#include <string_view>

namespace platform::smtp {

class DataEncoder {
 public:
  enum class Framing { kDotStuffed, kChunk };

  DataEncoder() = default;
  explicit DataEncoder(Framing framing) : framing_(framing) {}

  // Appends the encoded form of the next piece of the message to `out`.
  void Encode(std::string_view piece, std::string& out);
  // Appends the end of the data to `out`.
  void Finish(std::string& out);

 private:
  Framing framing_ = Framing::kDotStuffed;
  bool line_start_ = true;  // the next byte begins a line
  bool after_cr_ = false;   // the last byte was a CR
};

}  // namespace platform::smtp

#endif  // MAILNOTIFY_PLATFORM_SMTP_DATA_H_
