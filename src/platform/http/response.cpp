/*
 * Collects a handler's status, header fields and body in a Reply, then turns them into the bytes
 * of one HTTP reply. SetHeader and SetStatus work until the first Write, whose flag freezes both,
 * while later writes keep appending to the body. FrameReply reads the finished Reply and derives
 * body framing and connection persistence from body size, protocol version and request method.
 */
#include "platform/http/response.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "platform/http/sniff.h"

namespace platform::http {
namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Fields whose values follow from the framing itself; a handler's own are dropped.
bool IsFramingField(std::string_view name) {
  // Exact comparison is enough, since SetHeader stores names in canonical case.
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection";
}

}  // namespace

// Raises a letter at the start or after a hyphen and lowers the others: "x-REQUEST-id" becomes
// "X-Request-Id".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Reply::SetHeader(std::string_view name, std::string_view value) {
  if (wrote_ || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return;
  std::string key = CanonicalHeaderName(name);
  std::string clean(value);
  std::replace(clean.begin(), clean.end(), '\r', ' ');
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  // Setting a field again replaces its value in place, so a name occurs at most once.
  for (auto& [existing, existing_value] : headers_) {
    if (existing == key) {
      existing_value = std::move(clean);
      return;
    }
  }
  headers_.emplace_back(std::move(key), std::move(clean));
}

// Informational codes would make the reply an interim one, which the
// framing does not write; such a value is ignored like a late one.
void Reply::SetStatus(int status) {
  if (wrote_ || status < 200 || status > 599) return;
  status_ = status;
}

void Reply::Write(std::string_view data) {
  wrote_ = true;
  body_.append(data);
}

const std::string* Reply::Find(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string HttpDate(std::time_t time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&time, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

FramedReply FrameReply(const Reply& reply, const FramingContext& context) {
  const std::string& body = reply.body();
  const bool http10 = context.version == 10;
  const bool known_length = body.size() <= kBufferedBodyBytes;
  // HTTP/1.0 has no chunked coding, and a HEAD reply has no body to chunk.
  const bool chunked = !known_length && !http10 && !context.head_method;
  const std::string* connection = reply.Find("Connection");
  // The handler's Connection field is not copied out, but "close" in it still ends the connection.
  const bool handler_closes = connection != nullptr && connection->find("close") != std::string::npos;

  FramedReply out;
  // A long body on HTTP/1.0 has neither length nor chunks, so closing the connection marks its
  // end.
  out.keep_alive = !context.wants_close && !context.must_close && !handler_closes &&
                   (!http10 || known_length);

  std::string& b = out.bytes;
  b.reserve(256 + body.size());
  auto status = static_cast<boost::beast::http::status>(reply.status());
  fmt::format_to(std::back_inserter(b), "HTTP/1.{} {} {}\r\n", http10 ? 0 : 1, reply.status(),
                 std::string_view(boost::beast::http::obsolete_reason(status)));
  auto field = [&b](std::string_view name, std::string_view value) {
    b.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : reply.headers()) {
    if (!IsFramingField(name)) field(name, value);
  }
  if (reply.Find("Content-Type") == nullptr && !body.empty()) {
    field("Content-Type", DetectContentType(body));
  }
  if (reply.Find("Date") == nullptr) field("Date", HttpDate(context.now));
  // An empty body on HEAD gets no length, because a zero could contradict what the same GET would
  // send.
  if (known_length && !(context.head_method && body.empty())) {
    field("Content-Length", std::to_string(body.size()));
  }
  if (chunked) field("Transfer-Encoding", "chunked");
  // Closing is the default on HTTP/1.0, so it is spelled out there only to a client that asked for
  // keep-alive.
  if (!out.keep_alive && (!http10 || context.wants_keep_alive)) field("Connection", "close");
  if (out.keep_alive && http10) field("Connection", "keep-alive");
  b.append("\r\n");

  if (context.head_method) return out;
  if (chunked) {
    // The whole body is one chunk with its size in hex, 2049 bytes giving "801", and the zero-size
    // chunk ends it.
    fmt::format_to(std::back_inserter(b), "{:x}\r\n", body.size());
    b.append(body).append("\r\n0\r\n\r\n");
  } else {
    b.append(body);
  }
  return out;
}

}  // namespace platform::http
