/*
 * Assembles reply lines into one code and text, and turns an unwanted reply into an Error.
 * ReplyBuilder runs each line through ParseLine: the first sets the code or fails the whole reply,
 * later ones extend the text. A builder serves one reply, as started_ is never cleared.
 */
#include "platform/smtp/reply.h"

#include <fmt/format.h>

namespace platform::smtp {

namespace {

struct Line {
  int code = 0;
  bool more = false;
  // A view into the caller's line, valid only as long as that line; Add copies it.
  std::string_view text;
  Error error;
};

Line ParseLine(std::string_view line) {
  Line out;
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    out.error = Error("short response: " + std::string(line));
    return out;
  }
  out.more = line[3] == '-';
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') {
      out.error = Error("invalid response code: " + std::string(line));
      return out;
    }
    out.code = out.code * 10 + (c - '0');
  }
  // Three digits can still be too low: "099" gives 99.
  if (out.code < 100) out.error = Error("invalid response code: " + std::string(line));
  out.text = line.substr(4);
  return out;
}

}  // namespace

bool ReplyBuilder::Add(std::string_view line) {
  Line parsed = ParseLine(line);
  if (!started_) {
    started_ = true;
    if (parsed.error.failed()) {
      error_ = parsed.error;
      return true;
    }
    reply_.code = parsed.code;
    reply_.text = parsed.text;
    return !parsed.more;
  }
  reply_.text.push_back('\n');
  // After a first "250-", the line "550 no" lands here and does not end the reply, despite its
  // blank.
  if (parsed.error.failed() || parsed.code != reply_.code) {
    reply_.text.append(line);  // kept whole; the reply goes on
    return false;
  }
  reply_.text.append(parsed.text);
  return !parsed.more;
}

Result<Reply> ReplyBuilder::result() const {
  if (error_.failed()) return error_;
  return reply_;
}

Error Refusal(const Reply& reply) {
  return Error(reply.code, fmt::format("{:03d} {}", reply.code, reply.text));
}

Error Expect(const Reply& reply, int want) {
  const bool ok = want < 100 ? reply.code / 10 == want : reply.code == want;
  if (ok) return Error();
  return Refusal(reply);
}

}  // namespace platform::smtp
