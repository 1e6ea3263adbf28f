// Decoding a request body as it arrives: a Content-Length count, or the
// chunked coding (chunk extensions and trailer fields are skipped).
//
// Pure: bytes in, body bytes out; no I/O.
#ifndef MAILNOTIFY_PLATFORM_HTTP_BODY_DECODER_H_
#define MAILNOTIFY_PLATFORM_HTTP_BODY_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request_head.h"

namespace platform::http {

class BodyDecoder {
 public:
  enum class Status { kMore, kDone, kError };

  BodyDecoder(BodyFraming framing, std::uint64_t content_length);

  // Decodes as much of `in` as belongs to the body, appending the body's
  // bytes to `*out`, and returns how many bytes of `in` it used. Bytes past
  // the body's end are left alone (they begin the next request).
  std::size_t Feed(std::string_view in, std::string* out);

  Status status() const { return status_; }

 private:
  enum class State { kSize, kExtension, kData, kDataEnd, kDataLf, kTrailer, kTrailerLine, kEndLf };

  Status status_ = Status::kMore;
  State state_ = State::kSize;
  bool chunked_;
  std::uint64_t remaining_;  // bytes left of the body or of the current chunk
  int size_digits_ = 0;
};

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_BODY_DECODER_H_
