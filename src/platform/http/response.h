// The reply a handler builds through its ResponseWriter, and how the server
// frames it into bytes: status line, headers (Date, Content-Type sniffed
// when none was set, Content-Length or chunked coding, Connection) and body.
//
// Pure: no I/O; the clock is passed in.
#ifndef MAILNOTIFY_PLATFORM_HTTP_RESPONSE_H_
#define MAILNOTIFY_PLATFORM_HTTP_RESPONSE_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server.h"

namespace platform::http {

// Bodies up to this size go out with a Content-Length.
inline constexpr std::size_t kBufferedBodyBytes = 2048;

class Reply final : public ResponseWriter {
 public:
  // Header names are put in canonical letter case ("content-type" becomes
  // "Content-Type"); a name that is not a token is ignored, and CR or LF in
  // a value becomes a blank, so that a handler cannot split the header block.
  void SetHeader(std::string_view name, std::string_view value) override;
  void SetStatus(int status) override;
  void Write(std::string_view data) override;

  void set_status(int status) { status_ = status; }
  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // The value of a header set under `name` (canonical case), or nullptr.
  const std::string* Find(std::string_view name) const;

 private:
  int status_ = 200;
  bool wrote_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// What framing needs to know of the request.
struct FramingContext {
  unsigned version = 11;        // of the request: 10 or 11
  bool head_method = false;     // HEAD: the reply carries no body
  bool wants_close = false;     // the request asked to close
  bool wants_keep_alive = false;  // an HTTP/1.0 request asked to keep the connection
  bool must_close = false;      // the server closes after this reply whatever was asked
  std::time_t now = 0;
};

struct FramedReply {
  std::string bytes;   // the whole reply
  bool keep_alive = false;  // the connection stays open after it
};

FramedReply FrameReply(const Reply& reply, const FramingContext& context);

// `time` as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t time);

// "Content-Type" as a canonical header name.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace platform::http

#endif  // MAILNOTIFY_PLATFORM_HTTP_RESPONSE_H_
