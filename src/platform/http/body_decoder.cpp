/*
 * Separates body bytes from framing, in pieces of whatever size arrive. A counted body is copied
 * until its length runs out; a chunked one goes through a state machine that cycles from size line
 * to data to line end, and leaves by the trailer after a zero size. State, remaining count and
 * digit count persist between Feed calls, so input may be cut at any byte. Once the status is done
 * or error, Feed uses nothing more.
 */
#include "platform/http/body_decoder.h"

#include <algorithm>

#include "platform/http/hex.h"

namespace platform::http {

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t content_length)
    : chunked_(framing == BodyFraming::kChunked),
      remaining_(framing == BodyFraming::kLength ? content_length : 0) {
  if (framing == BodyFraming::kNone || (framing == BodyFraming::kLength && content_length == 0)) {
    status_ = Status::kDone;
  }
}

std::size_t BodyDecoder::Feed(std::string_view in, std::string* out) {
  std::size_t used = 0;
  if (!chunked_) {
    if (status_ != Status::kMore) return 0;
    used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    out->append(in.substr(0, used));
    remaining_ -= used;
    if (remaining_ == 0) status_ = Status::kDone;
    return used;
  }
  auto fail = [&] {
    status_ = Status::kError;
    // The offending byte is not counted as used.
    return used;
  };
  while (used < in.size() && status_ == Status::kMore) {
    char c = in[used];
    switch (state_) {
      case State::kSize: {
        int digit = HexValue(c);
        if (digit >= 0) {
          // Leading zeros count towards the limit too; 15 hex digits reach at most 2^60 - 1.
          if (++size_digits_ > 15) return fail();  // keeps the size far from overflow
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          ++used;
          break;
        }
        if (size_digits_ == 0) return fail();
        if (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return fail();
        // The byte is not consumed here: the next state looks at it again, so a '\n' directly
        // after the size still ends the line.
        state_ = State::kExtension;
        break;
      }
      case State::kExtension:
        ++used;
        if (c == '\n') {
          size_digits_ = 0;
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        }
        break;
      case State::kData: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
        out->append(in.substr(used, n));
        used += n;
        remaining_ -= n;
        // The count is back at zero here, which the next size line relies on, as it accumulates
        // digits without resetting it.
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (c == '\r') {
          state_ = State::kDataLf;
        } else if (c == '\n') {
          state_ = State::kSize;
        } else {
          return fail();
        }
        ++used;
        break;
      case State::kDataLf:
        if (c != '\n') return fail();
        ++used;
        state_ = State::kSize;
        break;
      // Entered at the start of a line: an empty line, ended by "\r\n" or a bare '\n', finishes
      // the body, while other text is skipped up to its newline.
      case State::kTrailer:
        ++used;
        if (c == '\n') {
          status_ = Status::kDone;
        } else {
          state_ = c == '\r' ? State::kEndLf : State::kTrailerLine;
        }
        break;
      case State::kTrailerLine:
        ++used;
        if (c == '\n') state_ = State::kTrailer;
        break;
      case State::kEndLf:
        if (c != '\n') return fail();
        ++used;
        status_ = Status::kDone;
        break;
    }
  }
  return used;
}

}  // namespace platform::http
