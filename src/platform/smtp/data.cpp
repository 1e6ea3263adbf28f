#include "platform/smtp/data.h"

namespace platform::smtp {

void DataEncoder::Encode(std::string_view piece, std::string& out) {
  out.reserve(out.size() + piece.size() + piece.size() / 32 + 2);
  // Copies runs of ordinary bytes at once; only LF and a line-leading "."
  // need attention.
  const bool stuff = framing_ == Framing::kDotStuffed;
  std::size_t run = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '\n') {
      out.append(piece.substr(run, i - run));
      out.append(after_cr_ ? "\n" : "\r\n");
      run = i + 1;
      line_start_ = true;
      after_cr_ = false;
      continue;
    }
    if (c == '.' && line_start_ && stuff) {
      out.append(piece.substr(run, i - run));
      out.push_back('.');
      run = i;  // the dot itself goes out with the next run
    }
    line_start_ = false;
    after_cr_ = c == '\r';
  }
  out.append(piece.substr(run));
}

void DataEncoder::Finish(std::string& out) {
  if (after_cr_) {
    out.push_back('\n');
  } else if (!line_start_) {
    out.append("\r\n");
  }
  if (framing_ == Framing::kDotStuffed) out.append(".\r\n");
  line_start_ = true;
  after_cr_ = false;
}

}  // namespace platform::smtp
