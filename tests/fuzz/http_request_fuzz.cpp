// The HTTP server's request reading on arbitrary bytes, as one connection's
// input: the head checks, the routing path, and the body decoding, request
// after request while the bytes last, as the connection loop does.
//
// Beyond what the sanitizers catch, it checks that
// - a head read in two steps (a prefix first, then the whole buffer with the
//   first call's `scanned`) gives the same verdict as reading it at once;
// - a head's length lies within the bytes given, and every failure has the
//   server's own reply;
// - cleaning a path is idempotent and gives an absolute path;
// - a body fed in small pieces gives the same bytes and status as in one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/http/body_decoder.h"
#include "platform/http/path.h"
#include "platform/http/request_head.h"

namespace {

using fuzz::Check;
using platform::http::BodyDecoder;
using platform::http::HeadFailure;
using platform::http::HeadParse;

bool SameVerdict(const HeadParse& a, const HeadParse& b) {
  if (a.failure != b.failure || a.length != b.length) return false;
  if (a.failure != HeadFailure::kNone || a.length == 0) return true;
  return a.head.method == b.head.method && a.head.target == b.head.target &&
         a.head.path == b.head.path && a.head.query == b.head.query &&
         a.head.version == b.head.version && a.head.headers == b.head.headers &&
         a.head.framing == b.head.framing && a.head.content_length == b.head.content_length &&
         a.head.wants_close == b.head.wants_close && a.head.close_after == b.head.close_after &&
         a.head.expect_continue == b.head.expect_continue &&
         a.head.expect_failed == b.head.expect_failed;
}

// Decodes the body at the start of `in`; returns the bytes it took, or
// npos when the body is incomplete or malformed.
std::size_t ReadBody(const platform::http::RequestHead& head, std::string_view in,
                     std::size_t piece) {
  BodyDecoder whole(head.framing, head.content_length);
  std::string whole_out;
  std::size_t used = whole.Feed(in, &whole_out);
  Check(used <= in.size(), "body decoder used more than it was given");

  BodyDecoder pieces(head.framing, head.content_length);
  std::string pieces_out;
  std::size_t pos = 0;
  while (pos < in.size() && pieces.status() == BodyDecoder::Status::kMore) {
    std::string_view next = in.substr(pos, piece);
    std::size_t n = pieces.Feed(next, &pieces_out);
    Check(n <= next.size(), "body decoder used more than it was given");
    pos += n;
    if (n < next.size()) break;  // the body ended inside this piece
  }
  Check(pieces.status() == whole.status(), "body status depends on the pieces");
  if (whole.status() == BodyDecoder::Status::kError) return std::string_view::npos;
  Check(pieces_out == whole_out, "body bytes depend on the pieces");
  if (whole.status() != BodyDecoder::Status::kDone) return std::string_view::npos;
  Check(pos == used, "body length depends on the pieces");
  if (head.framing == platform::http::BodyFraming::kLength) {
    Check(whole_out.size() == head.content_length, "body shorter than its Content-Length");
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the read sizes; the rest is the connection's input.
  std::size_t split = data[0];
  std::size_t piece = 1 + data[0] % 7;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  for (int requests = 0; !stream.empty() && requests < 64; ++requests) {
    HeadParse at_once = platform::http::ParseRequestHead(stream);
    Check(at_once.scanned <= stream.size(), "scanned past the buffer");

    std::size_t cut = std::min(split, stream.size());
    HeadParse first = platform::http::ParseRequestHead(stream.substr(0, cut));
    if (first.failure == HeadFailure::kNone && first.length == 0) {
      HeadParse second = platform::http::ParseRequestHead(stream, first.scanned);
      Check(SameVerdict(at_once, second), "verdict depends on how the head arrived");
    }

    if (at_once.failure != HeadFailure::kNone) {
      Check(!platform::http::FailureReply(at_once.failure).empty(), "failure without a reply");
      return 0;
    }
    if (at_once.length == 0) return 0;  // the head is incomplete
    Check(at_once.length <= stream.size(), "head longer than the input");

    const auto& head = at_once.head;
    if (head.path != "*") {
      std::string clean = platform::http::CleanPath(head.path);
      Check(!clean.empty() && clean.front() == '/', "clean path is not absolute");
      Check(platform::http::CleanPath(clean) == clean, "cleaning is not idempotent");
      std::string escaped = platform::http::EscapePath(clean);
      std::string unescaped;
      Check(platform::http::PercentDecode(escaped, &unescaped) && unescaped == clean,
            "escaped path does not decode back");
    }

    stream.remove_prefix(at_once.length);
    std::size_t body = ReadBody(head, stream, piece);
    if (body == std::string_view::npos || head.close_after || head.wants_close) return 0;
    stream.remove_prefix(body);
  }
  return 0;
}
