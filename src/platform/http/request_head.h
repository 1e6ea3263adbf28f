// Reading a request's head (request line and header fields) out of the bytes
// received so far, with every check the server makes before it reads any
// body: each failure maps to one of the server's own error replies.
//
// Pure: no sockets, no I/O, no global state; safe to feed arbitrary bytes.
#ifndef MAILNOTIFY_PLATFORM_HTTP_REQUEST_HEAD_H_
#define MAILNOTIFY_PLATFORM_HTTP_REQUEST_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// The request line and header block must end within this many bytes
// (1 MiB of header plus 4 KiB of read-ahead), leading empty lines included.
inline constexpr std::size_t kMaxHeadBytes = 1'052'672;

enum class HeadFailure {
  kNone,
  kBadRequest,                    // malformed line, target or Content-Length
  kUnsupportedVersion,            // not HTTP/1.x
  kMissingHost,                   // HTTP/1.1 without Host
  kTooManyHosts,
  kMalformedHost,
  kInvalidHeaderName,
  kInvalidHeaderValue,
  kTooLarge,                      // head not complete within kMaxHeadBytes
  kUnsupportedTransferEncoding,   // a transfer coding other than chunked
};

// The complete reply the server writes for `failure` before it closes the
// connection, byte for byte. Empty for kNone.
std::string_view FailureReply(HeadFailure failure);
// That reply's status code (400, 431, 501); 0 for kNone.
int FailureStatus(HeadFailure failure);

enum class BodyFraming { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded; "*" for the target "*"
  std::string query;   // raw, without "?"
  unsigned version = 11;  // 10 or 11 (HTTP/1.2 and later minors count as 11)
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
  BodyFraming framing = BodyFraming::kNone;
  std::uint64_t content_length = 0;  // for kLength
  // The client asked to close after the reply: "Connection: close" on 1.1,
  // no "Connection: keep-alive" on 1.0.
  bool wants_close = false;
  bool wants_keep_alive = false;  // an HTTP/1.0 request gave "keep-alive"
  // The body's framing was doubtful (chunked beside Content-Length, or a
  // transfer coding on HTTP/1.0): the connection is closed after the reply
  // so that no leftover byte can be taken for a request.
  bool close_after = false;
  bool expect_continue = false;  // "100-continue" on 1.1 with a body to come
  bool expect_failed = false;    // an Expect the server cannot meet: 417
};

struct HeadParse {
  // 0 while the head is incomplete; else the bytes it takes, the final
  // empty line included. Meaningful only when `failure` is kNone.
  std::size_t length = 0;
  HeadFailure failure = HeadFailure::kNone;
  // Where the next call may start looking for the end of the head, when
  // more bytes have been appended to the same buffer.
  std::size_t scanned = 0;
  RequestHead head;
};

// Examines `buffered`, the bytes received for a request so far (pipelined
// bytes of later requests may follow the head). `scan_from` is a previous
// result's `scanned` for the same, longer-grown buffer, or 0.
HeadParse ParseRequestHead(std::string_view buffered, std::size_t scan_from = 0);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_REQUEST_HEAD_H_
