/*
 * Finds a request head in the bytes received so far and turns it into a RequestHead, or into the
 * failure that selects the error reply. ParseRequestHead first has FindEnd look for the empty line
 * that ends the head; until that is found, the length is 0 and nothing is parsed. ParseHead then
 * takes the complete text through the request line, the header fields, the body framing, and last
 * the checks on host, names and values. The first failure ends the parse, so the order of the
 * checks decides the reply, and the head may be left partly filled.
 */
#include "platform/http/request_head.h"

#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/http/path.h"

namespace platform::http {
namespace {

// `text` must be a string literal, as it is joined to its neighbours at compile time. It serves as
// both status line and body; with no Content-Length sent, the closing of the connection marks the
// body's end.
#define MN_ERROR_REPLY(text) "HTTP/1.1 " text "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" text
#define MN_BAD_REQUEST(detail) MN_ERROR_REPLY("400 Bad Request: " detail)

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The string_view leaves out the literal's final NUL, so a zero byte is not taken for a token
  // character.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsValidHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (letter case ignored).
bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    // Without a further comma, npos makes substr take the whole rest, so the last element is
    // compared before the loop ends.
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// "HTTP/" DIGIT "." DIGIT, the one form a request line may carry.
bool ParseVersion(std::string_view text, int* major, int* minor) {
  // The exact size comes first: it makes the indexing here and below valid.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
  *major = text[5] - '0';
  *minor = text[7] - '0';
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits a request target into its decoded path and raw query: origin form
// "/path?query", absolute form "scheme://authority/path?query", or "*".
bool ParseTarget(std::string_view target, RequestHead* head) {
  if (target.empty()) return false;
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    return false;
  }
  if (target == "*") {
    head->path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t i = 0;
    while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != ':') return false;
    rest.remove_prefix(i + 1);
    // "host:443" ends here: "host" reads as a scheme, but no "//" follows.
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::size_t end_of_authority = rest.find_first_of("/?");
    rest.remove_prefix(end_of_authority == std::string_view::npos ? rest.size() : end_of_authority);
  }
  // Split before decoding, so that "%3F" becomes a "?" inside the path instead of starting the
  // query, which stays undecoded.
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    head->query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  return PercentDecode(rest, &head->path);
}

// Locates the end of the head: the first empty line after the request line.
// Leading empty lines (left over from a previous body's CRLF) are skipped.
HeadParse FindEnd(std::string_view buffered, std::size_t scan_from) {
  HeadParse result;
  std::size_t window = std::min(buffered.size(), kMaxHeadBytes);
  std::size_t start = 0;
  while (start < window) {
    if (buffered[start] == '\n') {
      ++start;
    } else if (buffered[start] == '\r' && start + 1 < window && buffered[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  // Beginning no earlier than `start` keeps leading empty lines from passing for the end of the
  // head. `scan_from` may be the `scanned` of an earlier call on the same, since grown, buffer;
  // the bytes before it are not searched again.
  std::size_t i = std::max(start, scan_from);
  for (; i < window; ++i) {
    if (buffered[i] != '\n') continue;
    if (i + 1 < window && buffered[i + 1] == '\n') {
      result.length = i + 2;
      break;
    }
    if (i + 2 < window && buffered[i + 1] == '\r' && buffered[i + 2] == '\n') {
      result.length = i + 3;
      break;
    }
    // Stopping on this newline makes `scanned` point at it, so the next call looks at it again.
    // With the 17 bytes of "GET / HTTP/1.1\r\n\r", i stays 15; once the last "\n" arrives, the
    // length is 15 + 3 = 18.
    if (i + 2 >= window) break;  // the terminator may still be arriving
  }
  result.scanned = std::max(start, std::min(i, window));
  // A head of exactly kMaxHeadBytes still passes, as its end lies within the window.
  if (result.length == 0 && buffered.size() >= kMaxHeadBytes) result.failure = HeadFailure::kTooLarge;
  return result;
}

// `text` must be a complete head as FindEnd measured it: leading empty lines may be included, but
// a line with content follows, without which the skipping loop would call front() on an empty
// view.
HeadFailure ParseHead(std::string_view text, RequestHead* head) {
  auto next_line = [&text]() {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  while (text.front() == '\n' || text.substr(0, 2) == "\r\n") next_line();

  // Request line: method SP target SP version.
  std::string_view line = next_line();
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadFailure::kBadRequest;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadFailure::kBadRequest;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int major = 0, minor = 0;
  // Everything after the second space must be the version, so a blank in the target is refused:
  // "GET /a b HTTP/1.1" leaves "b HTTP/1.1".
  if (!IsToken(method) || !ParseVersion(line.substr(sp2 + 1), &major, &minor)) {
    return HeadFailure::kBadRequest;
  }
  head->method = std::string(method);
  head->target = std::string(target);
  if (!ParseTarget(target, head)) return HeadFailure::kBadRequest;
  // Any minor version above 0 counts as 11. The major version is tested only after the framing.
  head->version = minor == 0 ? 10 : 11;

  // Header fields; obsolete line folding is refused rather than guessed at.
  while (!text.empty()) {
    line = next_line();
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return HeadFailure::kBadRequest;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadFailure::kBadRequest;
    // The name is not trimmed: "Accept : x" keeps its blank and fails the token check below.
    head->headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(Trim(line.substr(colon + 1))));
  }

  // These point into head->headers, which must not grow from here on, or they would dangle.
  const std::string* transfer_encoding = nullptr;
  const std::string* content_length = nullptr;
  const std::string* host = nullptr;
  const std::string* expect = nullptr;
  int transfer_encodings = 0, hosts = 0;
  for (const auto& [name, value] : head->headers) {
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      transfer_encoding = &value;
      ++transfer_encodings;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      // Repeated lengths must agree as text, so "5" beside "05" is refused.
      if (content_length != nullptr && *content_length != value) return HeadFailure::kBadRequest;
      content_length = &value;
    } else if (EqualsIgnoreCase(name, "Host")) {
      host = &value;
      ++hosts;
    } else if (EqualsIgnoreCase(name, "Expect")) {
      if (expect == nullptr) expect = &value;
    } else if (EqualsIgnoreCase(name, "Connection")) {
      if (HasToken(value, "close")) head->wants_close = true;
      if (HasToken(value, "keep-alive")) head->wants_keep_alive = true;
    }
  }

  if (transfer_encoding != nullptr) {
    // Only a single field naming chunked alone is taken; "gzip, chunked" gets the 501 reply.
    if (transfer_encodings != 1 || !EqualsIgnoreCase(*transfer_encoding, "chunked")) {
      return HeadFailure::kUnsupportedTransferEncoding;
    }
    head->framing = BodyFraming::kChunked;
    // A length beside the chunked coding, or any coding on HTTP/1.0, is what
    // request smuggling is made of: read the chunked body, then close.
    head->close_after = content_length != nullptr || head->version == 10;
  } else if (content_length != nullptr) {
    const std::string& digits = *content_length;
    // Eighteen digits stay below 2^64, about 1.8 * 10^19, so stoull cannot throw for range.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return HeadFailure::kBadRequest;
    }
    head->content_length = std::stoull(digits);
    if (head->content_length > 0) head->framing = BodyFraming::kLength;
  }

  // Tested before Host, so that "HTTP/2.0" without a Host field is answered for its version.
  if (major != 1) return HeadFailure::kUnsupportedVersion;
  if (hosts == 0 && head->version == 11) return HeadFailure::kMissingHost;
  if (hosts > 1) return HeadFailure::kTooManyHosts;
  if (host != nullptr && !std::all_of(host->begin(), host->end(), [](char c) {
        return IsValidHostChar(static_cast<unsigned char>(c));
      })) {
    return HeadFailure::kMalformedHost;
  }
  for (const auto& [name, value] : head->headers) {
    if (!IsToken(name)) return HeadFailure::kInvalidHeaderName;
  }
  for (const auto& [name, value] : head->headers) {
    // A tab may stand inside a value. A CR is caught here unless it was the one before the line
    // feed, which next_line removed.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          return c != '\t' && IsControl(static_cast<unsigned char>(c));
        })) {
      return HeadFailure::kInvalidHeaderValue;
    }
  }

  // HTTP/1.0 closes unless keep-alive was asked for, and an explicit close wins over it.
  if (head->version == 10) head->wants_close = head->wants_close || !head->wants_keep_alive;
  if (expect != nullptr && !expect->empty()) {
    if (HasToken(*expect, "100-continue")) {
      head->expect_continue = head->version == 11 && head->framing != BodyFraming::kNone;
    } else {
      head->expect_failed = true;
    }
  }
  return HeadFailure::kNone;
}

}  // namespace

// The views point at string literals and so stay valid for the whole run. The status in each text
// must agree with FailureStatus.
std::string_view FailureReply(HeadFailure failure) {
  switch (failure) {
    case HeadFailure::kNone: return {};
    case HeadFailure::kBadRequest: return MN_ERROR_REPLY("400 Bad Request");
    case HeadFailure::kUnsupportedVersion: return MN_BAD_REQUEST("unsupported protocol version");
    case HeadFailure::kMissingHost: return MN_BAD_REQUEST("missing required Host header");
    case HeadFailure::kTooManyHosts: return MN_BAD_REQUEST("too many Host headers");
    case HeadFailure::kMalformedHost: return MN_BAD_REQUEST("malformed Host header");
    case HeadFailure::kInvalidHeaderName: return MN_BAD_REQUEST("invalid header name");
    case HeadFailure::kInvalidHeaderValue: return MN_BAD_REQUEST("invalid header value");
    case HeadFailure::kTooLarge: return MN_ERROR_REPLY("431 Request Header Fields Too Large");
    case HeadFailure::kUnsupportedTransferEncoding:
      return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\nUnsupported transfer encoding";
  }
  return {};
}

int FailureStatus(HeadFailure failure) {
  switch (failure) {
    case HeadFailure::kNone: return 0;
    case HeadFailure::kBadRequest:
    case HeadFailure::kUnsupportedVersion:
    case HeadFailure::kMissingHost:
    case HeadFailure::kTooManyHosts:
    case HeadFailure::kMalformedHost:
    case HeadFailure::kInvalidHeaderName:
    case HeadFailure::kInvalidHeaderValue: return 400;
    case HeadFailure::kTooLarge: return 431;
    case HeadFailure::kUnsupportedTransferEncoding: return 501;
  }
  return 0;
}

#undef MN_BAD_REQUEST
#undef MN_ERROR_REPLY

HeadParse ParseRequestHead(std::string_view buffered, std::size_t scan_from) {
  HeadParse result = FindEnd(buffered, scan_from);
  // Length 0 means either kTooLarge or a head still incomplete, to be tried again with more bytes.
  // When ParseHead fails instead, the length stays set.
  if (result.length == 0) return result;
  result.failure = ParseHead(buffered.substr(0, result.length), &result.head);
  return result;
}

}  // namespace platform::http
