/*
 * Tests the HTTP layer in two halves. The first passes strings to its separate pieces: head
 * parser, path functions, content sniffing, body decoder, reply framing, listen address and accept
 * back-off, largely as tables. The second runs servers on loopback ports and drives them with a
 * small blocking client, checking replies, connection reuse, observer calls, time limits and
 * draining. ServerTest shares one server among its tests; tests that need other options, or that
 * drain a server, start their own. Tests that replace the log sink reset it before they end, so
 * that lines do not reach a finished test.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/accept_backoff.h"
#include "platform/http/body_decoder.h"
#include "platform/http/listen_address.h"
#include "platform/http/path.h"
#include "platform/http/request_head.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/http/sniff.h"
#include "platform/log/log.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------
// Request head checks

struct HeadCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the table and
  // hold letters, digits and underscores alone.
  std::string name;
  std::string head;
  // kNone marks a head that must be accepted and complete.
  HeadFailure failure;
};

// Adds no state; it exists to tie HeadCase to the parameterised test below.
class HeadFailureTest : public ::testing::TestWithParam<HeadCase> {};

// An accepted head must also report its full length, counting any empty lines in front: the row
// that starts with two CRLF pairs includes those four bytes. A length that fell short would leave
// the rest to be read as the next request.
TEST_P(HeadFailureTest, MapsToItsRow) {
  const HeadCase& c = GetParam();
  HeadParse parse = ParseRequestHead(c.head);
  EXPECT_EQ(parse.failure, c.failure) << c.head;
  if (c.failure == HeadFailure::kNone) {
    EXPECT_EQ(parse.length, c.head.size());
  }
}

// Ends with its own CRLF, so a row can append either more fields or the bare CRLF that closes the
// head.
const std::string kHost = "Host: example.com\r\n";

// Some rows differ by little. Version 1.7 is accepted, 2.0 and 0.9 are unsupported, and 12.0 is
// not a version at all. Repeated Content-Length fields pass when they agree and fail when they
// differ, and a list inside one field fails even if its items agree. The huge length is above
// 18446744073709551615, the largest 64-bit value. A missing Host is accepted on HTTP/1.0 and
// refused on 1.1, while two are refused on both. A tab is allowed in a value; NUL, a lone CR and
// DEL are not.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeadFailureTest,
    ::testing::Values(
        HeadCase{"plain_get", "GET / HTTP/1.1\r\n" + kHost + "\r\n", HeadFailure::kNone},
        HeadCase{"bare_lf_lines", "GET / HTTP/1.1\nHost: a\n\n", HeadFailure::kNone},
        HeadCase{"leading_empty_lines", "\r\n\r\nGET / HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kNone},
        HeadCase{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", HeadFailure::kNone},
        HeadCase{"later_minor_version", "GET / HTTP/1.7\r\n" + kHost + "\r\n", HeadFailure::kNone},
        HeadCase{"empty_host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadFailure::kNone},
        HeadCase{"host_with_port_and_ipv6", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
                 HeadFailure::kNone},
        HeadCase{"absolute_target", "GET http://a.example/x?y HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kNone},
        HeadCase{"no_version", "GET /\r\n" + kHost + "\r\n", HeadFailure::kBadRequest},
        HeadCase{"lower_case_protocol", "GET / http/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"two_digit_version", "GET / HTTP/12.0\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"method_not_token", "G(T / HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"empty_method", " / HTTP/1.1\r\n" + kHost + "\r\n", HeadFailure::kBadRequest},
        HeadCase{"relative_target", "GET foo HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"bad_escape", "GET /a%zz HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"cut_escape", "GET /a%4 HTTP/1.1\r\n" + kHost + "\r\n", HeadFailure::kBadRequest},
        HeadCase{"control_in_target", "GET /a\x01 HTTP/1.1\r\n" + kHost + "\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"line_without_colon", "GET / HTTP/1.1\r\n" + kHost + "Nonsense\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"folded_line", "GET / HTTP/1.1\r\n" + kHost + "X: a\r\n b\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"length_not_digits", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1x\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"length_negative", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"length_empty", "POST / HTTP/1.1\r\n" + kHost + "Content-Length:\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"length_list", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3, 3\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"lengths_conflict",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"lengths_agree",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
                 HeadFailure::kNone},
        HeadCase{"length_huge",
                 "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 99999999999999999999\r\n\r\n",
                 HeadFailure::kBadRequest},
        HeadCase{"version_2", "GET / HTTP/2.0\r\n" + kHost + "\r\n",
                 HeadFailure::kUnsupportedVersion},
        HeadCase{"version_0_9", "GET / HTTP/0.9\r\n" + kHost + "\r\n",
                 HeadFailure::kUnsupportedVersion},
        HeadCase{"missing_host", "GET / HTTP/1.1\r\n\r\n", HeadFailure::kMissingHost},
        HeadCase{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                 HeadFailure::kTooManyHosts},
        HeadCase{"two_hosts_on_1_0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                 HeadFailure::kTooManyHosts},
        HeadCase{"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                 HeadFailure::kMalformedHost},
        HeadCase{"host_with_blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                 HeadFailure::kMalformedHost},
        HeadCase{"host_non_ascii", "GET / HTTP/1.1\r\nHost: \xc3\xa9.example\r\n\r\n",
                 HeadFailure::kMalformedHost},
        HeadCase{"name_with_blank", "GET / HTTP/1.1\r\n" + kHost + "Bad Name: x\r\n\r\n",
                 HeadFailure::kInvalidHeaderName},
        HeadCase{"blank_before_colon", "GET / HTTP/1.1\r\n" + kHost + "X-A : x\r\n\r\n",
                 HeadFailure::kInvalidHeaderName},
        HeadCase{"empty_name", "GET / HTTP/1.1\r\n" + kHost + ": x\r\n\r\n",
                 HeadFailure::kInvalidHeaderName},
        HeadCase{"value_with_nul", std::string("GET / HTTP/1.1\r\n") + kHost + "X: a" +
                                       std::string(1, '\0') + "b\r\n\r\n",
                 HeadFailure::kInvalidHeaderValue},
        HeadCase{"value_with_cr", "GET / HTTP/1.1\r\n" + kHost + "X: a\rb\r\n\r\n",
                 HeadFailure::kInvalidHeaderValue},
        HeadCase{"value_with_del", "GET / HTTP/1.1\r\n" + kHost + "X: a\x7f\r\n\r\n",
                 HeadFailure::kInvalidHeaderValue},
        HeadCase{"value_with_tab", "GET / HTTP/1.1\r\n" + kHost + "X: a\tb\r\n\r\n",
                 HeadFailure::kNone},
        HeadCase{"gzip_coding", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n",
                 HeadFailure::kUnsupportedTransferEncoding},
        HeadCase{"chunked_not_alone",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
                 HeadFailure::kUnsupportedTransferEncoding},
        HeadCase{"two_coding_fields",
                 "POST / HTTP/1.1\r\n" + kHost +
                     "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                 HeadFailure::kUnsupportedTransferEncoding},
        HeadCase{"chunked_any_case",
                 "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: Chunked\r\n\r\n",
                 HeadFailure::kNone}),
    [](const auto& info) { return info.param.name; });

// A proper prefix gives length 0 together with kNone, and that pair is how a caller tells "need
// more bytes" from both success and failure. The loop tries each cut, including one in the middle
// of the closing CRLF pair.
TEST(RequestHead, IncompleteUntilTheEmptyLine) {
  std::string head = "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t n = 0; n < head.size(); ++n) {
    HeadParse parse = ParseRequestHead(std::string_view(head).substr(0, n));
    EXPECT_EQ(parse.length, 0u) << n;
    EXPECT_EQ(parse.failure, HeadFailure::kNone) << n;
  }
}

// The caller hands back the scanned value of the previous call, so the search for the empty line
// resumes instead of starting over. Adding one byte per call puts the cut at each position inside
// the final CRLF CRLF, where a resumed search could step past the end.
TEST(RequestHead, ResumedScanFindsTheEndAcrossPieces) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next";
  std::size_t scanned = 0;
  std::size_t length = 0;
  for (std::size_t n = 1; n <= head.size() && length == 0; ++n) {
    HeadParse parse = ParseRequestHead(std::string_view(head).substr(0, n), scanned);
    scanned = parse.scanned;
    length = parse.length;
  }
  EXPECT_EQ(length, head.find("GET /next"));
}

TEST(RequestHead, TooLargeOnlyPastTheLimit) {
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The 4 is the closing CRLF CRLF, which brings the total to exactly kMaxHeadBytes.
  std::string fits = start + std::string(kMaxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxHeadBytes);
  EXPECT_EQ(ParseRequestHead(fits).failure, HeadFailure::kNone);
  EXPECT_EQ(ParseRequestHead(fits).length, kMaxHeadBytes);

  // Subtracting 3 instead of 4 makes the head one byte longer than the limit, although it is
  // complete and otherwise valid.
  std::string over = start + std::string(kMaxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(ParseRequestHead(over).failure, HeadFailure::kTooLarge);
  // Many short fields count together, as do leading empty lines.
  std::string fields = "GET / HTTP/1.1\r\n";
  while (fields.size() < kMaxHeadBytes) fields += "X-Field: value\r\n";
  // Neither this text nor the run of newlines below ever completes a head. Once the buffer has
  // reached the limit without an end, no further byte could make it fit, so it is refused rather
  // than reported as incomplete.
  EXPECT_EQ(ParseRequestHead(fields).failure, HeadFailure::kTooLarge);
  EXPECT_EQ(ParseRequestHead(std::string(kMaxHeadBytes, '\n')).failure, HeadFailure::kTooLarge);
}

// The path is percent-decoded and the other parts are not: sen%64 becomes send in path, while
// target keeps its escape and query keeps %41. A field name keeps its spelling and its value loses
// the blanks around it.
TEST(RequestHead, Fields) {
  HeadParse parse = ParseRequestHead(
      "POST /notification/mail/sen%64?a=%41&b HTTP/1.1\r\nHost: h\r\nX-Two:  spaced  \r\n"
      "Content-Length: 12\r\nConnection: Keep-Alive, Close\r\n\r\n");
  ASSERT_EQ(parse.failure, HeadFailure::kNone);
  const RequestHead& h = parse.head;
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/notification/mail/sen%64?a=%41&b");
  EXPECT_EQ(h.path, "/notification/mail/send");
  EXPECT_EQ(h.query, "a=%41&b");
  // The version is held as major times ten plus minor, so HTTP/1.1 is 11 and HTTP/1.0 is 10.
  EXPECT_EQ(h.version, 11u);
  ASSERT_EQ(h.headers.size(), 4u);
  EXPECT_EQ(h.headers[1], std::make_pair(std::string("X-Two"), std::string("spaced")));
  EXPECT_EQ(h.framing, BodyFraming::kLength);
  EXPECT_EQ(h.content_length, 12u);
  // The Connection value is a list compared without regard to case, and Close wins although
  // Keep-Alive comes first.
  EXPECT_TRUE(h.wants_close);
  EXPECT_FALSE(h.close_after);
}

struct PersistenceCase {
  std::string head;
  // Follows from the version and the Connection field together: HTTP/1.0 without keep-alive gives
  // true, HTTP/1.1 without close gives false.
  bool wants_close;
  // True when the client waits for an interim reply before it sends its body. That takes HTTP/1.1
  // and a body to wait for, and the expectation matches in any letter case.
  bool expect_continue;
  // True for an expectation other than 100-continue. The head still parses without a failure;
  // refusing the request is left to whoever reads this flag.
  bool expect_failed;
  // Set for two framings that are accepted but ambiguous: chunked together with a Content-Length,
  // and chunked on HTTP/1.0. It is separate from wants_close, which stays false in both rows.
  bool close_after;
};

TEST(RequestHead, PersistenceAndExpectations) {
  const PersistenceCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false, false, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n", false,
       true, false, false},
      // Nothing to continue with: no body, or HTTP/1.0.
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false, false, false, false},
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", true, false, false,
       false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", false, false, true, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       false, false, false, true},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       false, false, true},
  };
  for (const PersistenceCase& c : cases) {
    HeadParse parse = ParseRequestHead(c.head);
    ASSERT_EQ(parse.failure, HeadFailure::kNone) << c.head;
    EXPECT_EQ(parse.head.wants_close, c.wants_close) << c.head;
    EXPECT_EQ(parse.head.expect_continue, c.expect_continue) << c.head;
    EXPECT_EQ(parse.head.expect_failed, c.expect_failed) << c.head;
    EXPECT_EQ(parse.head.close_after, c.close_after) << c.head;
  }
}

// These replies carry neither Date nor Content-Length, so they are constant texts and the client
// finds their end by the close. The body repeats the text of the status line.
TEST(RequestHead, FailureRepliesByteForByte) {
  const std::string tail = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  auto reply = [&tail](std::string text) { return "HTTP/1.1 " + text + tail + text; };
  EXPECT_EQ(FailureReply(HeadFailure::kBadRequest), reply("400 Bad Request"));
  EXPECT_EQ(FailureReply(HeadFailure::kUnsupportedVersion),
            reply("400 Bad Request: unsupported protocol version"));
  EXPECT_EQ(FailureReply(HeadFailure::kMissingHost),
            reply("400 Bad Request: missing required Host header"));
  EXPECT_EQ(FailureReply(HeadFailure::kTooManyHosts),
            reply("400 Bad Request: too many Host headers"));
  EXPECT_EQ(FailureReply(HeadFailure::kMalformedHost),
            reply("400 Bad Request: malformed Host header"));
  EXPECT_EQ(FailureReply(HeadFailure::kInvalidHeaderName),
            reply("400 Bad Request: invalid header name"));
  EXPECT_EQ(FailureReply(HeadFailure::kInvalidHeaderValue),
            reply("400 Bad Request: invalid header value"));
  EXPECT_EQ(FailureReply(HeadFailure::kTooLarge), reply("431 Request Header Fields Too Large"));
  // Its status line and body differ, so the helper above, which uses one text for both, does not
  // fit.
  EXPECT_EQ(FailureReply(HeadFailure::kUnsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented" + tail + "Unsupported transfer encoding");
}

// ---------------------------------------------------------------------------
// Paths

TEST(Path, Clean) {
  // Cleaning resolves dots and repeated slashes but keeps a trailing slash, so /a/b/ stays
  // distinct from /a/b, while /a/. loses its dot and becomes /a. Going up from the root stays at
  // the root: /../../a is /a. Three dots are an ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},
      {"/notification/x/../mail/send", "/notification/mail/send"},
      {"/a/...", "/a/..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// A plus sign stays a plus and is not turned into a blank. An escaped slash decodes to a real one,
// so the result can have more segments than the text did. A cut or non-hexadecimal escape returns
// false, and the output is not looked at then.
TEST(Path, PercentDecode) {
  std::string out;
  EXPECT_TRUE(PercentDecode("/a%2Fb%20c+%7e", &out));
  EXPECT_EQ(out, "/a/b c+~");
  for (std::string_view bad : {"%", "%4", "%g0", "a%0"}) EXPECT_FALSE(PercentDecode(bad, &out)) << bad;
}

// CR and LF come out as %0D%0A, so a decoded path put into a Location field cannot begin another
// header line. The question mark and hash are escaped too, or the rest would turn into a query or
// fragment. Non-ASCII text is escaped byte by byte: c3 a9 becomes %C3%A9.
TEST(Path, EscapeKeepsLocationOnOneLine) {
  EXPECT_EQ(EscapePath("/a b/%\r\n?#\xc3\xa9"), "/a%20b/%25%0D%0A%3F%23%C3%A9");
  EXPECT_EQ(EscapePath("/notification/mail/send;x=1@y:z"), "/notification/mail/send;x=1@y:z");
}

// ---------------------------------------------------------------------------
// Content sniffing

TEST(Sniff, Signatures) {
  using namespace std::string_literals;
  // A body with a NUL inside needs the s suffix, because a plain literal converts to a string that
  // ends at the first NUL. Some literals are split in two, as in "\x18" "ftyp", since a hex escape
  // would otherwise swallow the f. Among the rows, <p counts as HTML when a blank follows but
  // <pre> does not, an unfinished <html is plain text, and a 01 byte is enough to turn text into
  // application/octet-stream.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{\"resultCode\":\"1\"}", "text/plain; charset=utf-8"},
      {"plain text\twith\ttabs\r\n\x0c\x1b", "text/plain; charset=utf-8"},
      {"a\x01", "application/octet-stream"},
      {"\x7f", "text/plain; charset=utf-8"},
      {" \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p ", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00h", "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00", "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0" "AVI LIST"s, "video/avi"},
      {"FORM\0\0\0\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftyp3gp5\0\0\0\0" "3gp5isom"s, "application/octet-stream"},
      {"\0\x01\0\0\0"s, "font/ttf"},
      {"OTTO\0"s, "font/otf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1a\x07\0"s, "application/x-rar-compressed"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
  };
  for (const auto& [body, type] : cases) EXPECT_EQ(DetectContentType(body), type) << body;
}

// The 01 byte sits at offset 512 in the first check, just outside the window, and at offset 511 in
// the second, its last position.
TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

// ---------------------------------------------------------------------------
// Body decoding

struct BodyCase {
  std::string name;
  BodyFraming framing;
  // The declared Content-Length for kLength rows; the other framings pass 0.
  std::uint64_t length;
  std::string input;
  BodyDecoder::Status status;
  std::string body;
  // How many input bytes belong to the body, framing included. Whatever follows is the start of
  // the next request and must be left for it.
  std::size_t used;
};

class BodyDecoderTest : public ::testing::TestWithParam<BodyCase> {};

// Each row is decoded twice, in one call and one byte at a time, so the decoder's state has to
// survive a cut at any position and give the same result. For rows that end in an error, body and
// used are not compared.
TEST_P(BodyDecoderTest, WholeAndByteByByte) {
  const BodyCase& c = GetParam();
  {
    BodyDecoder decoder(c.framing, c.length);
    std::string out;
    std::size_t used = decoder.Feed(c.input, &out);
    EXPECT_EQ(decoder.status(), c.status);
    if (c.status != BodyDecoder::Status::kError) {
      EXPECT_EQ(out, c.body);
      EXPECT_EQ(used, c.used);
    }
  }
  BodyDecoder decoder(c.framing, c.length);
  std::string out;
  std::size_t used = 0;
  // Feeding stops as soon as the status leaves kMore, so bytes of the following request are not
  // offered to a finished decoder.
  for (std::size_t i = 0; i < c.input.size() && decoder.status() == BodyDecoder::Status::kMore;
       ++i) {
    used += decoder.Feed(c.input.substr(i, 1), &out);
  }
  EXPECT_EQ(decoder.status(), c.status);
  if (c.status != BodyDecoder::Status::kError) {
    EXPECT_EQ(out, c.body);
    EXPECT_EQ(used, c.used);
  }
}

// Follows a body in several rows to show that the decoder stops before it.
const std::string kNext = "GET / HTTP/1.1\r\n";

// The used counts include the framing. In the first chunked row 5 CRLF hello CRLF is 10 bytes, 6
// CRLF and " world" CRLF are 11, and 0 CRLF CRLF is 5, together 26. A size is hexadecimal, so A
// stands for 10 bytes. The overflow row is a 1 with sixteen zeros, which is 2 to the 64th and one
// more than 64 bits hold. In the row with too much data, the c stands where the CRLF after two
// bytes must be.
INSTANTIATE_TEST_SUITE_P(
    Framings, BodyDecoderTest,
    ::testing::Values(
        BodyCase{"no_body", BodyFraming::kNone, 0, kNext, BodyDecoder::Status::kDone, "", 0},
        BodyCase{"length", BodyFraming::kLength, 5, "hello" + kNext, BodyDecoder::Status::kDone,
                 "hello", 5},
        BodyCase{"length_short", BodyFraming::kLength, 9, "hello", BodyDecoder::Status::kMore,
                 "hello", 5},
        BodyCase{"chunked", BodyFraming::kChunked, 0, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + kNext,
                 BodyDecoder::Status::kDone, "hello world", 26},
        BodyCase{"chunked_hex_and_extension", BodyFraming::kChunked, 0,
                 "A;name=value\r\n0123456789\r\n0\r\n\r\n", BodyDecoder::Status::kDone, "0123456789",
                 31},
        BodyCase{"chunked_trailers", BodyFraming::kChunked, 0,
                 "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", BodyDecoder::Status::kDone,
                 "abc", 34},
        BodyCase{"chunked_bare_lf", BodyFraming::kChunked, 0, "3\nabc\n0\n\n",
                 BodyDecoder::Status::kDone, "abc", 9},
        BodyCase{"chunked_cut", BodyFraming::kChunked, 0, "5\r\nhel", BodyDecoder::Status::kMore,
                 "hel", 6},
        BodyCase{"chunked_bad_size", BodyFraming::kChunked, 0, "x\r\n", BodyDecoder::Status::kError,
                 "", 0},
        BodyCase{"chunked_no_size", BodyFraming::kChunked, 0, "\r\n", BodyDecoder::Status::kError,
                 "", 0},
        BodyCase{"chunked_data_too_long", BodyFraming::kChunked, 0, "2\r\nabc\r\n0\r\n\r\n",
                 BodyDecoder::Status::kError, "", 0},
        BodyCase{"chunked_size_overflow", BodyFraming::kChunked, 0,
                 "10000000000000000\r\n", BodyDecoder::Status::kError, "", 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Framing of replies

TEST(HttpDate, ImfFixdate) {
  // The argument is in seconds since the start of 1970, and the result is in GMT whatever the
  // local time zone. The day has two digits, as in 06, which keeps the text at a fixed width.
  EXPECT_EQ(HttpDate(1797803089), "Sun, 20 Dec 2026 21:44:49 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Names are normalised to a capital after each hyphen, so the two spellings of Content-Type are
// one field and the later value wins. CR and LF each become a blank, which is why two stand before
// Injected. The name with a blank is dropped, and so is the field set after the first Write, which
// leaves two.
TEST(Reply, HeaderNamesAndValues) {
  Reply reply;
  reply.SetHeader("content-type", "application/json");
  reply.SetHeader("CONTENT-TYPE", "text/x");
  reply.SetHeader("x-a-b", "v\r\nInjected: 1");
  reply.SetHeader("bad name", "x");
  reply.Write("b");
  reply.SetHeader("Late", "ignored");
  ASSERT_EQ(reply.headers().size(), 2u);
  EXPECT_EQ(reply.headers()[0], std::make_pair(std::string("Content-Type"), std::string("text/x")));
  EXPECT_EQ(reply.headers()[1], std::make_pair(std::string("X-A-B"), std::string("v  Injected: 1")));
}

// A handler's status stands when it is a final code set before the body;
// an interim code or a late one would break the framing, and is ignored.
TEST(Reply, HandlerStatus) {
  Reply reply;
  // Neither 100 nor 600 is a final status, so the default of 200 stands.
  reply.SetStatus(100);
  EXPECT_EQ(reply.status(), 200);
  reply.SetStatus(600);
  EXPECT_EQ(reply.status(), 200);
  reply.SetStatus(401);
  reply.Write("{}");
  reply.SetStatus(500);
  EXPECT_EQ(reply.status(), 401);
  // A default context frames as HTTP/1.1, as the status line checked next shows.
  FramedReply framed = FrameReply(reply, FramingContext{});
  EXPECT_EQ(framed.bytes.substr(0, framed.bytes.find("\r\n")), "HTTP/1.1 401 Unauthorized");
}

struct FramingCase {
  std::string name;
  FramingContext context;
  std::string body;
  // The whole reply on the wire, head and body, compared byte for byte; the order of the fields is
  // part of it.
  std::string expected;
  // Whether the connection may carry another request after this reply.
  bool keep_alive;
};

// Packs the flags in a fixed order for the table below. wants_close and keep_alive stand for what
// the client asked, must_close for the server's own decision to end the connection.
FramingContext Context(unsigned version, bool head, bool wants_close, bool keep_alive,
                       bool must_close) {
  FramingContext c;
  c.version = version;
  c.head_method = head;
  c.wants_close = wants_close;
  c.wants_keep_alive = keep_alive;
  c.must_close = must_close;
  // A fixed clock makes the Date field predictable; it is the second that kDate spells out, so the
  // two must change together.
  c.now = 1797803089;
  return c;
}

const std::string kDate = "Date: Sun, 20 Dec 2026 21:44:49 GMT\r\n";
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
// Longer than 2048 bytes, the largest body that the table below expects with a Content-Length;
// 3000 is bb8 in hexadecimal.
const std::string kLong(3000, 'x');

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, Bytes) {
  const FramingCase& c = GetParam();
  Reply reply;
  reply.Write(c.body);
  FramedReply framed = FrameReply(reply, c.context);
  EXPECT_EQ(framed.bytes, c.expected);
  EXPECT_EQ(framed.keep_alive, c.keep_alive);
}

// Up to 2048 bytes a reply carries its length. Beyond that HTTP/1.1 switches to chunks, here a
// single one of bb8 bytes, while HTTP/1.0 has no chunks and marks the end by closing, even if
// keep-alive was asked for. A HEAD reply has the same fields without the body; the long one names
// no length and can still stay open, since no body follows. An empty body gets no Content-Type.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(
        FramingCase{"http11_short", Context(11, false, false, false, false), "hi",
                    "HTTP/1.1 200 OK\r\n" + kText + kDate + "Content-Length: 2\r\n\r\nhi", true},
        FramingCase{"http11_empty", Context(11, false, false, false, false), "",
                    "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n", true},
        FramingCase{"http11_close", Context(11, false, true, false, false), "hi",
                    "HTTP/1.1 200 OK\r\n" + kText + kDate +
                        "Content-Length: 2\r\nConnection: close\r\n\r\nhi",
                    false},
        FramingCase{"http11_server_closes", Context(11, false, false, false, true), "",
                    "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\nConnection: close\r\n\r\n",
                    false},
        FramingCase{"http11_exactly_buffer", Context(11, false, false, false, false),
                    std::string(2048, 'x'),
                    "HTTP/1.1 200 OK\r\n" + kText + kDate + "Content-Length: 2048\r\n\r\n" +
                        std::string(2048, 'x'),
                    true},
        FramingCase{"http11_long_chunked", Context(11, false, false, false, false), kLong,
                    "HTTP/1.1 200 OK\r\n" + kText + kDate +
                        "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + kLong + "\r\n0\r\n\r\n",
                    true},
        FramingCase{"http10_plain", Context(10, false, true, false, false), "hi",
                    "HTTP/1.0 200 OK\r\n" + kText + kDate + "Content-Length: 2\r\n\r\nhi", false},
        FramingCase{"http10_keep_alive", Context(10, false, false, true, false), "hi",
                    "HTTP/1.0 200 OK\r\n" + kText + kDate +
                        "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi",
                    true},
        FramingCase{"http10_keep_alive_long", Context(10, false, false, true, false), kLong,
                    "HTTP/1.0 200 OK\r\n" + kText + kDate + "Connection: close\r\n\r\n" + kLong,
                    false},
        FramingCase{"http10_long", Context(10, false, true, false, false), kLong,
                    "HTTP/1.0 200 OK\r\n" + kText + kDate + "\r\n" + kLong, false},
        FramingCase{"head_short", Context(11, true, false, false, false), "hi",
                    "HTTP/1.1 200 OK\r\n" + kText + kDate + "Content-Length: 2\r\n\r\n", true},
        FramingCase{"head_long", Context(11, true, false, false, false), kLong,
                    "HTTP/1.1 200 OK\r\n" + kText + kDate + "\r\n", true}),
    [](const auto& info) { return info.param.name; });

// The handler's Content-Type and Date are kept, but its Content-Length of 99 is replaced by the
// real 2. A wrong length would make the client misread where the next reply begins.
TEST(Reply, HandlerHeadersAndStatus) {
  Reply reply;
  reply.set_status(404);
  reply.SetHeader("Content-Type", "application/json");
  reply.SetHeader("Date", "yesterday");
  reply.SetHeader("Content-Length", "99");
  reply.Write("{}");
  FramedReply framed = FrameReply(reply, Context(11, false, false, false, false));
  EXPECT_EQ(framed.bytes,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nDate: yesterday\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

// ---------------------------------------------------------------------------
// Listening address and accept back-off

TEST(ListenAddress, PortTexts) {
  struct Case {
    std::string address;
    std::string host;
    int port;  // -1: fails
    std::string error;
  };
  // An empty port means 0, and a name such as http is looked up as a service. A text of digits
  // that is too large, even one beyond any integer type, is an invalid port, while -1 is not all
  // digits and so is reported as an unknown service name. Brackets around an IPv6 host are
  // removed.
  const Case cases[] = {
      {":", "", 0, ""},
      {":0", "", 0, ""},
      {":8080", "", 8080, ""},
      {":65535", "", 65535, ""},
      {":http", "", 80, ""},
      {"127.0.0.1:25", "127.0.0.1", 25, ""},
      {"[::1]:25", "::1", 25, ""},
      {":65536", "", -1, "listen tcp :65536: address 65536: invalid port"},
      {":99999999999999999999", "", -1,
       "listen tcp :99999999999999999999: address 99999999999999999999: invalid port"},
      {":no-such-service", "", -1, "listen tcp :no-such-service: lookup tcp/no-such-service: unknown port"},
      {":-1", "", -1, "listen tcp :-1: lookup tcp/-1: unknown port"},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.address);
    if (c.port < 0) {
      ASSERT_FALSE(got.ok()) << c.address;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.address << ": " << got.error().text();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port) << c.address;
    }
  }
}

// A configured host and port make an address text that parses back to them;
// an IPv6 address without brackets would lose its last group to the port.
TEST(ListenAddress, JoinHostPort) {
  struct Case {
    std::string host, port, joined, parsed_host;
  };
  // A host that already has its brackets is not given a second pair, and an empty host yields the
  // form that listens on every address.
  const Case cases[] = {
      {"", "8080", ":8080", ""},
      {"", "", ":", ""},
      {"127.0.0.1", "8080", "127.0.0.1:8080", "127.0.0.1"},
      {"::1", "8080", "[::1]:8080", "::1"},
      {"2001:db8::25", "http", "[2001:db8::25]:http", "2001:db8::25"},
      {"[::1]", "25", "[::1]:25", "::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    Result<ListenAddress> parsed = ParseListenAddress(c.joined);
    ASSERT_TRUE(parsed.ok()) << c.joined;
    EXPECT_EQ(parsed->host, c.parsed_host);
  }
}

// The first delay, from 0, is 5 ms; each further one doubles until 640 ms, whose double of 1280 ms
// is cut to one second and stays there. Delays of a second or more are written in seconds, so 1500
// ms reads 1.5s.
TEST(AcceptBackoff, DoublesUpToOneSecond) {
  std::vector<std::string> delays;
  std::chrono::milliseconds delay{0};
  for (int i = 0; i < 11; ++i) {
    delay = NextAcceptDelay(delay);
    delays.push_back(FormatDelay(delay));
  }
  EXPECT_THAT(delays, ::testing::ElementsAre("5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s", "1s"));
  EXPECT_EQ(FormatDelay(std::chrono::milliseconds(1500)), "1.5s");
}

// Running out of descriptors or memory, or being interrupted, can pass, so accepting is worth
// another try. The second group means that the listening socket itself is unusable, and waiting
// would not change that.
TEST(AcceptBackoff, TemporaryFailures) {
  auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EINTR, ETIMEDOUT}) {
    EXPECT_TRUE(IsTemporaryAcceptError(sys(e))) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(IsTemporaryAcceptError(sys(e))) << e;
}

// ---------------------------------------------------------------------------
// The server over real sockets

std::vector<std::string>& LogLines() {
  // Filled by the log sink, which may run on a server thread, so hold LogMutex while reading or
  // changing it.
  static std::vector<std::string> lines;
  return lines;
}
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns what the handler was given as text, one name=value line per item. Tests match on the
// start or on a part of this text, so the order of the lines is something they rely on. The body
// limit is 1 MiB.
boost::asio::awaitable<void> Echo(ResponseWriter& w, Request& r) {
  Body body = co_await r.ReadBody(1 << 20);
  std::string out = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.query +
                    "\nversion=" + std::to_string(r.version) + "\nbody=" + body.data +
                    "\nover=" + std::to_string(body.over_limit) +
                    "\nbroken=" + std::to_string(body.broken) + "\n";
  // The fields come last because their number varies; everything before them can then be matched
  // as one fixed prefix.
  for (const auto& [name, value] : r.headers) out += "header=" + name + ":" + value + "\n";
  w.Write(out);
}

// The limit of 10 bytes makes it easy to send one byte too many. The size reported next to the
// flag shows how much of an oversized body was kept.
boost::asio::awaitable<void> Small(ResponseWriter& w, Request& r) {
  Body body = co_await r.ReadBody(10);
  w.Write("over=" + std::to_string(body.over_limit) + " size=" + std::to_string(body.data.size()));
}

// Sends the body back as it came, so that a client chooses the bytes whose content type is
// sniffed.
boost::asio::awaitable<void> Raw(ResponseWriter& w, Request& r) {
  Body body = co_await r.ReadBody(1 << 20);
  w.Write(body.data);
}

// Two writes add up to 3000 bytes, over the 2048 that still get a Content-Length, so the reply is
// chunked on HTTP/1.1 or ends with the close on 1.0.
boost::asio::awaitable<void> Long(ResponseWriter& w, Request&) {
  w.Write(std::string(1000, 'a'));
  w.Write(std::string(2000, 'b'));
  co_return;
}

// Answers without touching the request body, which leaves the server to deal with the bytes still
// on their way.
boost::asio::awaitable<void> NoRead(ResponseWriter& w, Request&) {
  w.Write("ok");
  co_return;
}

boost::asio::awaitable<void> Throw(ResponseWriter& w, Request&) {
  // Written before the failure, to check that a partly built reply does not go out.
  w.Write("never sent");
  throw std::runtime_error("handler blew up");
  // Not reached, but its presence makes this function a coroutine. Without it the exception would
  // leave the plain call itself instead of being raised while the returned awaitable runs.
  co_return;
}

boost::asio::awaitable<void> Headers(ResponseWriter& w, Request&) {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("x-custom", "yes");
  w.Write("{\"a\":1}");
  w.SetHeader("X-After", "ignored");
  co_return;
}

class ServerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Listening on port 0 lets the system choose a free port, which
  // the tests read from port(). Listen comes before the thread starts, so a client can connect at
  // once: the kernel queues the connection even if Serve has not begun yet.
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->Handle("/echo", Echo);
    router_->Handle("/notification/mail/send", Echo);
    router_->Handle("/small", Small);
    router_->Handle("/raw", Raw);
    router_->Handle("/long", Long);
    router_->Handle("/noread", NoRead);
    router_->Handle("/throw", Throw);
    router_->Handle("/headers", Headers);
    server_ = new Server(*router_, ServerOptions{2});
    Error error = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(error.ok()) << error.text();
    thread_ = new std::thread([] { server_->Serve(); });
  }
  static void TearDownTestSuite() {
    // Stop makes Serve return, and only then can the join finish. The server was built on the
    // router, so the router is deleted last.
    server_->Stop();
    thread_->join();
    delete thread_;
    delete server_;
    delete router_;
  }
  void SetUp() override {
    log::SetSinkForTesting([](std::string_view line) {
      std::lock_guard<std::mutex> lock(LogMutex());
      LogLines().emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink is taken off before the list is cleared, so that lines logged from here on do not
    // show up in the next test.
    log::SetSinkForTesting(nullptr);
    std::lock_guard<std::mutex> lock(LogMutex());
    LogLines().clear();
  }

  // Static because the fixture object is created anew for each test while the server outlives them
  // all.
  static inline Router* router_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
};

struct Response {
  std::string status;  // "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

// A blocking client; every read gives up after 10 s so that a fault shows
// as a failed test, not a hung one.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept rather than checked here, since some callers expect the connection to be
    // refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // Ends the sending side alone. The server sees the end of the input, and its reply can still be
  // read.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }

  // Repeats because send may take just part of the data. If the server has closed, the rest is
  // dropped silently; MSG_NOSIGNAL prevents the SIGPIPE that would otherwise end the test process.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes.
  std::string ReadToEnd() {
    while (Fill()) {
    }
    // Hands the text over and leaves the buffer empty, so a later read does not return it twice.
    return std::exchange(buffer_, "");
  }

  // True when the server has closed and nothing more is pending.
  bool Closed() { return buffer_.empty() && !Fill(); }

  // True when nothing has come and the connection is still open (no wait).
  bool OpenAndQuiet() {
    char byte;
    // MSG_PEEK leaves an arrived byte in the socket for the next read. A connection closed by the
    // server gives 0, not an error, and so counts as not open.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // True when the server closed the connection without sending a byte (not
  // when the read gave up waiting, nor when something came).
  bool ClosedWithoutReply() { return buffer_.empty() && !Fill() && !timed_out_ && buffer_.empty(); }

  // Exactly `n` bytes (fewer if the connection ends).
  std::string ReadExactly(std::size_t n) {
    // A single receive may bring more than was asked for. The surplus stays in the buffer, which
    // is how replies to pipelined requests are told apart.
    while (buffer_.size() < n && Fill()) {
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, out.size());
    return out;
  }

  // Reads one reply and leaves what follows it in the buffer. A reply to HEAD, or an interim 100,
  // ends with its head; otherwise the body is taken by Content-Length, by chunks, or up to the
  // close. If the connection ends before the head is complete, the result has an empty status.
  Response ReadResponse(bool head_request = false) {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // Keeps one CRLF of the closing pair, so the last field line ends like the others and the loop
    // below finds its end.
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    r.status = head.substr(0, line_end);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      std::size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    if (head_request || r.status.find(" 100 ") != std::string::npos) return r;
    if (r.Header("Content-Length") != "<none>") {
      r.body = ReadExactly(std::stoul(r.Header("Content-Length")));
    } else if (r.Header("Transfer-Encoding") == "chunked") {
      while (true) {
        while (buffer_.find("\r\n") == std::string::npos && Fill()) {
        }
        std::size_t eol = buffer_.find("\r\n");
        if (eol == std::string::npos) break;
        // Chunk sizes are hexadecimal: bb8 means 3000 bytes.
        std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        buffer_.erase(0, eol + 2);
        r.body += ReadExactly(size);
        // Drops the CRLF after the chunk's data. For the last chunk, of size 0, it takes the
        // closing empty line instead, so the buffer then starts at the next reply.
        ReadExactly(2);
        if (size == 0) break;
      }
    } else {
      r.body = ReadToEnd();
    }
    return r;
  }

 private:
  // Makes one receive and appends the result. It returns false when the server has closed, on an
  // error and when the 10 seconds are up; timed_out_ lets a caller tell the last case from a real
  // close.
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timed_out_ = true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Stays set once a read has given up, so later checks for a close on this client fail too.
  bool timed_out_ = false;
  std::string buffer_;
};

// Has no Connection field, so on HTTP/1.1 the connection stays open for more.
std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// The query reaches the handler with its escape intact, and the fixed lines of the reply appear in
// Echo's order with the fields behind them.
TEST_F(ServerTest, EchoesTheRequest) {
  Client c(server_->port());
  c.Send("POST /echo?x=1&y=%41 HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello");
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_THAT(r.body, StartsWith("method=POST\npath=/echo\nquery=x=1&y=%41\nversion=11\n"
                                 "body=hello\nover=0\nbroken=0\n"));
  EXPECT_THAT(r.body, HasSubstr("header=Host:test\n"));
}

// The method is not compared with a list, so even the invented BREW arrives. The escape %73 is an
// s, which shows that the path is decoded before the handler is looked up.
TEST_F(ServerTest, AnyMethodAndEscapedPathReachTheHandler) {
  for (std::string method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"}) {
    Client c(server_->port());
    c.Send(method + " /notification/mail/%73end?q HTTP/1.1\r\nHost: test\r\n\r\n");
    Response r = c.ReadResponse();
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << method;
    EXPECT_THAT(r.body, StartsWith("method=" + method + "\npath=/notification/mail/send\nquery=q\n"));
  }
}

// Matching is exact: a trailing slash or another letter case is a different path. The body is 18
// characters and a newline, hence the length of 19. The date changes from run to run, so it is the
// one part left open in the pattern.
TEST_F(ServerTest, NotFoundByteForByte) {
  for (std::string target : {"/notification/mail/send/", "/Notification/mail/send", "/"}) {
    Client c(server_->port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    std::string reply = c.ReadToEnd();
    std::regex expected(
        "HTTP/1\\.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nDate: [^\r]+\r\nContent-Length: 19\r\n"
        "Connection: close\r\n\r\n404 page not found\n");
    EXPECT_TRUE(std::regex_match(reply, expected)) << reply;
  }
}

// The path is decoded, cleaned and escaped again for Location. An escaped .. therefore counts as a
// step up, and the decoded line break in the last row returns as %0D%0A instead of starting a
// Set-Cookie field. Cleaning comes before the lookup: //echo/ redirects to /echo/, though no
// handler is registered there. The query is carried over unchanged, and a GET alone gets the small
// HTML body.
TEST_F(ServerTest, UncleanPathsRedirect) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/notification//mail/send", "/notification/mail/send"},
      {"POST", "/notification/x/../mail/send", "/notification/mail/send"},
      {"GET", "/notification/./mail/send?a=b", "/notification/mail/send?a=b"},
      {"GET", "//echo/", "/echo/"},
      {"GET", "/a/%2e%2e/echo", "/echo"},
      {"GET", "/x/../a%20b%0d%0aSet-Cookie:%20c", "/a%20b%0D%0ASet-Cookie:%20c"},
  };
  for (const Case& c : cases) {
    Client client(server_->port());
    client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    Response r = client.ReadResponse();
    EXPECT_EQ(r.status, "HTTP/1.1 301 Moved Permanently") << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    if (c.method == "GET") {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "<none>");
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(r.Header("Set-Cookie"), "<none>");
  }
}

TEST_F(ServerTest, FailureRowsOnTheWire) {
  struct Case {
    std::string request;
    HeadFailure failure;
  };
  const Case cases[] = {
      {"GET /echo HTTP/1.1\r\n\r\n", HeadFailure::kMissingHost},
      {"GET /echo HTTP/2.0\r\nHost: a\r\n\r\n", HeadFailure::kUnsupportedVersion},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadFailure::kTooManyHosts},
      {"GET /echo HTTP/1.1\r\nHost: a\"b\r\n\r\n", HeadFailure::kMalformedHost},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n", HeadFailure::kInvalidHeaderName},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", HeadFailure::kInvalidHeaderValue},
      {"GET /echo\r\nHost: a\r\n\r\n", HeadFailure::kBadRequest},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: five\r\n\r\nhello",
       HeadFailure::kBadRequest},
      // The body of an unsupported coding is never taken for a request.
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n",
       HeadFailure::kUnsupportedTransferEncoding},
  };
  for (const Case& c : cases) {
    Client client(server_->port());
    client.Send(c.request);
    // Reading to the end shows two things at once: the reply is exactly the prepared text, and the
    // server then closes instead of answering whatever followed.
    EXPECT_EQ(client.ReadToEnd(), FailureReply(c.failure)) << c.request;
  }
}

// The request has no closing empty line, so the refusal must come from the amount received and not
// wait for the head to end.
TEST_F(ServerTest, HeadTooLarge) {
  Client c(server_->port());
  std::string request = "GET /echo HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeadBytes, 'a');
  c.Send(request);
  EXPECT_EQ(c.ReadToEnd(), FailureReply(HeadFailure::kTooLarge));
}

// A head of a million bytes reaches the server in many reads, so this also covers the resumed
// search for its end.
TEST_F(ServerTest, LargeHeadWithinTheLimitIsServed) {
  Client c(server_->port());
  c.Send("GET /noread HTTP/1.1\r\nHost: a\r\nX: " + std::string(1'000'000, 'a') + "\r\n\r\n");
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "ok");
}

// A client that leaves in the middle of a head gets no 400: the server just closes. The last text
// lacks nothing but the final empty line.
TEST_F(ServerTest, ConnectionEndingBeforeARequestGetsNothing) {
  for (std::string partial : {"", "\r\n", "GET /echo HT", "GET /echo HTTP/1.1\r\nHost: a\r\n"}) {
    Client c(server_->port());
    c.Send(partial);
    c.HalfClose();
    EXPECT_EQ(c.ReadToEnd(), "") << partial;
  }
}

TEST_F(ServerTest, Http10FramingAndPersistence) {
  {
    // Plain HTTP/1.0: answered in kind, then closed.
    Client c(server_->port());
    c.Send("GET /noread HTTP/1.0\r\n\r\n");
    std::string reply = c.ReadToEnd();
    EXPECT_THAT(reply, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(reply, HasSubstr("\r\nContent-Length: 2\r\n"));
    // Closing is the rule on HTTP/1.0, so the reply does not announce it.
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("Connection:")));
  }
  {
    // keep-alive with a known length: stays open for a second request.
    Client c(server_->port());
    c.Send("GET /noread HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response first = c.ReadResponse();
    EXPECT_EQ(first.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(first.Header("Connection"), "keep-alive");
    // This request does not ask for keep-alive again, so the connection closes after it: the wish
    // holds for one request at a time.
    c.Send("GET /echo HTTP/1.0\r\n\r\n");
    Response second = c.ReadResponse();
    EXPECT_THAT(second.body, StartsWith("method=GET\npath=/echo\nquery=\nversion=10\n"));
    EXPECT_TRUE(c.Closed());
  }
  {
    // keep-alive but a long reply: no length, delimited by the close.
    Client c(server_->port());
    c.Send("GET /long HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = c.ReadResponse();
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Content-Length"), "<none>");
    EXPECT_EQ(r.Header("Transfer-Encoding"), "<none>");
    EXPECT_EQ(r.body, std::string(1000, 'a') + std::string(2000, 'b'));
  }
}

// Staying open is the rule on HTTP/1.1, so the first reply has no Connection field; closing is
// announced because the client asked for it.
TEST_F(ServerTest, Http11KeepAliveAndClose) {
  Client c(server_->port());
  c.Send(Get("/noread"));
  Response first = c.ReadResponse();
  EXPECT_EQ(first.Header("Connection"), "<none>");
  c.Send("GET /noread HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  Response second = c.ReadResponse();
  EXPECT_EQ(second.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(second.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

// The three requests go out in one send and use three framings: a length, chunks and no body. Each
// body must end exactly where the next request starts, or the following reply would be wrong.
TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Client c(server_->port());
  c.Send("POST /echo?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\none"
         "POST /echo?n=2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
         "GET /echo?n=3 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(c.ReadResponse().body, HasSubstr("query=n=1\nversion=11\nbody=one\n"));
  EXPECT_THAT(c.ReadResponse().body, HasSubstr("query=n=2\nversion=11\nbody=two\n"));
  EXPECT_THAT(c.ReadResponse().body, HasSubstr("query=n=3\nversion=11\nbody=\n"));
}

// The cuts fall between a chunk's data and its CRLF. The extension after the size and the trailer
// field are read past and do not show in the body, which is joined from 4, 1 and 4 bytes.
TEST_F(ServerTest, ChunkedBodyArrivingInPieces) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  c.Send("4;ext=1\r\nmail");
  c.Send("\r\n1\r\n-\r\n4\r\nsend\r\n0\r\nTrailer: x\r\n\r\n");
  Response r = c.ReadResponse();
  EXPECT_THAT(r.body, HasSubstr("body=mail-send\nover=0\nbroken=0\n"));
}

// A body over the handler's limit is read to its end and dropped, so that a
// client that sends everything before it reads still gets the reply, and the
// connection carries on.
TEST_F(ServerTest, BodyOverTheLimitIsReadButNotKept) {
  // The first body announces its 100 bytes. The second gives no total: with the limit of 10 it
  // goes over in its second chunk of 8, when part of it has already been taken in.
  const std::string bodies[] = {
      "Content-Length: 100\r\n\r\n" + std::string(100, 'z'),
      "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    Client c(server_->port());
    c.Send("POST /small HTTP/1.1\r\nHost: a\r\n" + body);
    Response r = c.ReadResponse();
    EXPECT_EQ(r.body, "over=1 size=0") << body;
    EXPECT_EQ(r.Header("Connection"), "<none>") << body;
    // A second request gets a proper answer only if the oversized body was read to its very end.
    c.Send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(c.ReadResponse().body, "over=0 size=2") << body;
  }
}

// With 11 bytes announced and a limit of 10, the server knows the outcome before it has to invite
// the body. ReadResponse would return an interim 100 as the first reply, so the 200 checked here
// shows that none was sent. The connection closes because the announced body is still outstanding.
TEST_F(ServerTest, KnownLongBodyIsNeitherInvitedNorRead) {
  Client c(server_->port());
  c.Send("POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "over=1 size=0");
  EXPECT_EQ(r.Header("Connection"), "close");
}

// Ten of the announced 100 bytes arrive before the client stops sending. The handler still runs,
// with those bytes and the broken flag set, and the half-closed client can read the reply.
TEST_F(ServerTest, BrokenBodyGivesWhatArrived) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"inputs\":");
  c.HalfClose();
  Response r = c.ReadResponse();
  EXPECT_THAT(r.body, HasSubstr("body={\"inputs\":\nover=0\nbroken=1\n"));
  EXPECT_EQ(r.Header("Connection"), "close");
}

// After zz, which is not a chunk size, the server cannot tell where the body ends. The request
// placed behind it must therefore not be answered, which the final check confirms.
TEST_F(ServerTest, MalformedChunkedBodyGivesWhatArrivedAndCloses) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\nzz\r\n" + Get("/echo"));
  Response r = c.ReadResponse();
  EXPECT_THAT(r.body, HasSubstr("body=abc\nover=0\nbroken=1\n"));
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

// The server has to read past the 1000 bytes nobody asked for; otherwise it would take them for
// the next request line.
TEST_F(ServerTest, UnreadBodyIsDroppedToKeepTheConnection) {
  Client c(server_->port());
  c.Send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
         std::string(1000, 'q') + Get("/noread"));
  Response first = c.ReadResponse();
  EXPECT_EQ(first.Header("Connection"), "<none>");
  EXPECT_EQ(c.ReadResponse().body, "ok");
}

TEST_F(ServerTest, UnreadBodyBeyond256KiBClosesTheConnection) {
  Client c(server_->port());
  c.Send("POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n");
  // Sending happens on its own thread, because the server stops reading part-way and a blocked
  // send would keep this thread from reading the reply. The 400,000 bytes are more than 256 KiB,
  // which is 262,144.
  std::thread writer([&c] { c.Send(std::string(400'000, 'q')); });
  Response r = c.ReadResponse();
  writer.join();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ContinueOnlyWhenTheBodyIsRead) {
  {
    Client c(server_->port());
    c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The interim reply is 25 bytes: 21 for the status line and 4 for the two line ends. The body
    // is sent only after it has arrived, as a waiting client would do.
    EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("body");
    Response r = c.ReadResponse();
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_THAT(r.body, HasSubstr("body=body\n"));
  }
  // In the first case the handler ignores the body, in the second no handler is found. The client
  // was not invited and may or may not still send its 4 bytes, so the connection cannot be reused.
  for (std::string target : {"/noread", "/missing"}) {
    // Never read: no interim reply, and the connection closes after the reply.
    Client c(server_->port());
    c.Send("POST " + target +
           " HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    std::string reply = c.ReadToEnd();
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("100 Continue"))) << target;
    EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n")) << target;
  }
}

// The reply comes without a handler's output and without a body. The 4 bytes that the client sent
// anyway are not taken for a request, since the server closes.
TEST_F(ServerTest, UnmetExpectationGets417) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 200-ok\r\n\r\nbody");
  std::string reply = c.ReadToEnd();
  std::regex expected(
      "HTTP/1\\.1 417 Expectation Failed\r\nDate: [^\r]+\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_TRUE(std::regex_match(reply, expected)) << reply;
}

TEST_F(ServerTest, LongReplyIsChunked) {
  Client c(server_->port());
  c.Send(Get("/long"));
  Response r = c.ReadResponse();
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Length"), "<none>");
  EXPECT_EQ(r.body, std::string(1000, 'a') + std::string(2000, 'b'));
  // A further request on the same connection works only if the last chunk and its empty line were
  // sent correctly.
  c.Send(Get("/noread"));
  EXPECT_EQ(c.ReadResponse().body, "ok");
}

TEST_F(ServerTest, HeadGetsNoBody) {
  Client c(server_->port());
  c.Send("HEAD /noread HTTP/1.1\r\nHost: a\r\n\r\n");
  Response r = c.ReadResponse(/*head_request=*/true);
  // The length is that of the body a GET would have received, though no body follows.
  EXPECT_EQ(r.Header("Content-Length"), "2");
  c.Send(Get("/noread"));
  EXPECT_EQ(c.ReadResponse().body, "ok");  // no stray body bytes came first
}

TEST_F(ServerTest, DateAndHandlerHeaders) {
  Client c(server_->port());
  c.Send(Get("/headers"));
  Response r = c.ReadResponse();
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Custom"), "yes");
  EXPECT_EQ(r.Header("X-After"), "<none>");
  std::string date = r.Header("Date");
  // The date format has a fixed width: "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
  EXPECT_EQ(date.size(), 29u);
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << date;
}

// JSON has no signature of its own, so an error message in that form is labelled plain text unless
// the handler sets a type. An empty body gets no type at all.
TEST_F(ServerTest, SniffedContentType) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"resultCode\":\"1\",\"resultMessage\":\"Param json unmarshal error : x\"}",
       "text/plain; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"", "<none>"},
  };
  for (const auto& [body, type] : cases) {
    Client c(server_->port());
    c.Send("POST /raw HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    Response r = c.ReadResponse();
    EXPECT_EQ(r.Header("Content-Type"), type) << body;
    EXPECT_EQ(r.body, body);
  }
}

// One connection is opened before the failure and one after it, and both are served, so the
// exception ends neither the thread nor the server. The failing client receives nothing, not even
// the text its handler had written.
TEST_F(ServerTest, ThrowingHandlerClosesOnlyItsConnection) {
  Client other(server_->port());
  other.Send(Get("/noread"));
  EXPECT_EQ(other.ReadResponse().body, "ok");

  Client c(server_->port());
  c.Send(Get("/throw"));
  EXPECT_EQ(c.ReadToEnd(), "");

  other.Send(Get("/noread"));
  EXPECT_EQ(other.ReadResponse().body, "ok");
  Client later(server_->port());
  later.Send(Get("/noread"));
  EXPECT_EQ(later.ReadResponse().body, "ok");

  std::lock_guard<std::mutex> lock(LogMutex());
  ASSERT_EQ(LogLines().size(), 1u);
  // The line holds a timestamp, the client's address and the text of the exception. The last dot
  // of the pattern asks for at least one more character after the line break.
  EXPECT_TRUE(std::regex_search(
      LogLines()[0], std::regex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: panic serving "
                                "127\\.0\\.0\\.1:[0-9]+: handler blew up\n.")))
      << LogLines()[0];
}

TEST_F(ServerTest, AsteriskTargetIsRefused) {
  Client c(server_->port());
  c.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.Header("Connection"), "close");
}

// The observer hears of every request the server answers, its own replies
// (404, 301, 400) too, with the status that went out; a request whose
// handler failed ends with 0; a connection that sends nothing is no request.
TEST(Observer, ToldOfEveryRequestWithItsStatus) {
  // Both calls come from the server's threads, of which there are two here, so the counters are
  // guarded by a mutex.
  class Recorder : public ServerObserver {
   public:
    void RequestStarted() override {
      std::lock_guard<std::mutex> lock(mutex);
      ++started;
    }
    void RequestDone(int status) override {
      std::lock_guard<std::mutex> lock(mutex);
      done.push_back(status);
    }
    std::mutex mutex;
    int started = 0;
    std::vector<int> done;
  } recorder;
  Router router;
  router.Handle("/noread", NoRead);
  router.Handle("/throw", Throw);
  router.Handle("/unavailable", [](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    w.SetStatus(503);
    co_return;
  });
  ServerOptions options;
  options.threads = 2;
  options.observer = &recorder;
  Server server(router, options);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&server] { server.Serve(); });
  log::SetSinkForTesting([](std::string_view) {});  // the panic line
  {
    // Connects and stays silent; it must not add to either count.
    Client idle(server.port());
    Client c(server.port());
    // Sent in one go, these four end with 200, 404, 301 and 503. The malformed request and the
    // throwing handler below add 400 and 0, which makes six.
    c.Send(Get("/noread") + Get("/nothing") + Get("//noread") + Get("/unavailable"));
    for (int i = 0; i < 4; ++i) c.ReadResponse();
    Client bad(server.port());
    bad.Send("BAD\r\n\r\n");
    EXPECT_EQ(bad.ReadResponse().status, "HTTP/1.1 400 Bad Request");
    Client failing(server.port());
    failing.Send(Get("/throw"));
    EXPECT_EQ(failing.ReadToEnd(), "");
  }
  // The observer is told after the reply went out, so it may lag the client.
  std::vector<int> done;
  // Polls for up to five seconds, copying the list under the lock so that the checks below work on
  // a stable copy.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      done = recorder.done;
    }
    if (done.size() >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.Stop();
  serving.join();
  log::SetSinkForTesting(nullptr);
  // The requests were spread over several connections and two threads, so the order in which they
  // finished is not fixed.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{0, 200, 301, 400, 404, 503}));
  EXPECT_EQ(recorder.started, 6);
}

// Find returns a pointer to the stored handler, so comparing pointers shows which registration
// matched although the three do the same. The longer prefix /a/b/ wins over /a/ for /a/b/c. A
// prefix covers its own path with the slash, but not the path without it.
TEST(Router, ExactPathThenLongestPrefix) {
  Router router;
  auto none = [](ResponseWriter&, Request&) -> boost::asio::awaitable<void> { co_return; };
  router.Handle("/a/b", none);
  router.HandleBelow("/a/", none);
  router.HandleBelow("/a/b/", none);
  const Handler* exact = router.Find("/a/b");
  const Handler* a = router.Find("/a/x");
  const Handler* ab = router.Find("/a/b/c");
  ASSERT_TRUE(exact && a && ab);
  EXPECT_NE(exact, a);
  EXPECT_NE(a, ab);
  EXPECT_EQ(router.Find("/a/b/c/d"), ab);
  EXPECT_EQ(router.Find("/a/"), a);
  EXPECT_EQ(router.Find("/a"), nullptr);
  EXPECT_EQ(router.Find("/b/a/"), nullptr);
}

TEST(Listen, AddressInUse) {
  Router router;
  Server first(router);
  // Port 0 gives a port that is certainly taken afterwards. The first server does not serve; being
  // bound is enough for the second attempt to fail.
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  Server second(router);
  EXPECT_EQ(second.Listen(address).text(), "listen tcp " + address + ": bind: address already in use");
  // Returns the same text instead of blocking, since serving does not begin when listening fails.
  EXPECT_EQ(ListenAndServe(address, router).text(),
            "listen tcp " + address + ": bind: address already in use");
}

// The texts are those of ParseListenAddress, passed on unchanged.
TEST(Listen, BadPortTexts) {
  Router router;
  EXPECT_EQ(ListenAndServe(":65536", router).text(), "listen tcp :65536: address 65536: invalid port");
  EXPECT_EQ(ListenAndServe(":no-such-service", router).text(),
            "listen tcp :no-such-service: lookup tcp/no-such-service: unknown port");
}

TEST(Listen, EveryAddressOnAnyPort) {
  Router router;
  Server server(router);
  ASSERT_TRUE(server.Listen(":").ok());
  EXPECT_NE(server.port(), 0);
  // Serve ends with a text even after an ordinary Stop, and the check runs on the serving thread
  // when it returns.
  std::thread serving([&server] { EXPECT_EQ(server.Serve().text(), "http: Server closed"); });
  {
    Client c(server.port());  // IPv4 loopback reaches the dual-stack socket
    ASSERT_TRUE(c.connected());
    c.Send(Get("/"));
    EXPECT_EQ(c.ReadResponse().status, "HTTP/1.1 404 Not Found");
  }
  server.Stop();
  serving.join();
}

TEST(Accept, TemporaryFailureIsRetriedWithGrowingDelays) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan probes memory through a pipe; with the file table full its checks
  // report faults that are not there.
  GTEST_SKIP() << "needs a full file table, which the sanitizers cannot work with";
#endif
  Router router;
  Server server(router, ServerOptions{1});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  // The sink refers to the local variables of this test, so it has to be removed before they go
  // out of scope.
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
    changed.notify_all();
  });

  // The connection waits in the backlog while the file table is full: no
  // descriptor is free below the lowered limit, so accepting fails.
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor number. With that copy closed again and the limit set
  // to the same number, a new descriptor would have to lie at or above the limit, so accept fails
  // while the open ones keep working.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Serving begins only now, with the limit already lowered, so the first attempt to accept meets
  // the full table.
  std::thread serving([&server] { server.Serve(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The third line is due after waits of 5 and 10 ms. The time limit serves to end the test if
    // the lines do not come.
    changed.wait_for(lock, std::chrono::seconds(10), [&lines] { return lines.size() >= 3; });
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  client.Send(Get("/"));
  EXPECT_EQ(client.ReadResponse().status, "HTTP/1.1 404 Not Found");  // served once accepted
  server.Stop();
  serving.join();
  // Comes after the join, when the server can no longer log, and before the captured variables are
  // destroyed.
  log::SetSinkForTesting(nullptr);

  ASSERT_GE(lines.size(), 3u);
  // Names the failing system call and the real port, so a reader of the log can tell which
  // listener is affected.
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" +
                             std::to_string(server.port()) +
                             ": accept4: too many open files; retrying in ";
  EXPECT_THAT(lines[0], HasSubstr(prefix + "5ms\n"));
  EXPECT_THAT(lines[1], HasSubstr(prefix + "10ms\n"));
  EXPECT_THAT(lines[2], HasSubstr(prefix + "20ms\n"));
}

// ---------------------------------------------------------------------------
// Slow clients and draining, each on a server of its own

// A server serving on a thread of its own; stopped when it goes.
class OwnServer {
 public:
  // Listens in the constructor, so the port is known as soon as the object exists, and starts the
  // thread only if that worked. The server refers to the router, so the tests declare the router,
  // and whatever its handlers point to, before this object.
  OwnServer(const Router& router, const ServerOptions& options) : server_(router, options) {
    listened_ = server_.Listen("127.0.0.1:0");
    if (listened_.ok()) thread_ = std::thread([this] { served_ = server_.Serve().text(); });
  }
  ~OwnServer() {
    // Stopping comes first, or the join would wait forever on a server that is still serving.
    // After Join the thread is no longer joinable and is skipped.
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listened_.ok(); }
  unsigned short port() const { return server_.port(); }
  Server& server() { return server_; }
  // Waits for Serve to return; its text.
  std::string Join() {
    // The text is written by the serving thread, so it may be read only after the join. Call this
    // after a drain or stop has been started; otherwise Serve has no reason to return.
    if (thread_.joinable()) thread_.join();
    return served_;
  }

 private:
  Server server_;
  Error listened_;
  std::thread thread_;
  std::string served_;
};

// Answers "done" after `time`, counting the requests it has begun.
Handler Waiting(std::chrono::milliseconds time, std::atomic<int>* begun) {
  return [time, begun](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    // Counted before the wait, so a test can see that the handler is running while its reply is
    // still outstanding.
    ++*begun;
    // A timer suspends this coroutine and leaves the thread free for other connections, which a
    // sleep would not.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
    // as_tuple returns the error code as a value, so a cancelled wait does not throw and the
    // handler carries on to its reply.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    w.Write("done");
  };
}

// What a handler was given as its body.
struct SeenBody {
  std::mutex mutex;
  std::vector<Body> bodies;
};

Handler Recording(SeenBody* seen) {
  return [seen](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    Body body = co_await r.ReadBody(1 << 20);
    {
      // Bodies may arrive from different server threads, and the test reads the list from its own.
      // The block ends the lock before the reply is written.
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->bodies.push_back(body);
    }
    w.Write("body=" + body.data);
  };
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether connecting to `port` is refused within a few seconds (a drain
// closes the listening socket as soon as the server's first thread gets to it).
bool RefusedSoon(unsigned short port) {
  // Tries up to 500 times with 10 ms between, about five seconds. Each attempt that does get
  // through is a connection opened and closed at once, so the server may see several of them.
  for (int i = 0; i < 500; ++i) {
    if (!Client(port).connected()) return true;
    Pause(10);
  }
  return false;
}

// head_ms limits the time for a request head, body_ms how long a body may stall. Tests pass 0 for
// the limit they do not exercise.
ServerOptions Guarded(int head_ms, int body_ms) {
  ServerOptions options;
  options.threads = 2;
  options.head_time = std::chrono::milliseconds(head_ms);
  options.body_time = std::chrono::milliseconds(body_ms);
  return options;
}

TEST(SlowClients, SilentAndTrickledHeadsAreCutFromTheAccept) {
  Router router;
  OwnServer own(router, Guarded(300, 0));
  ASSERT_TRUE(own.ok());
  Client silent(own.port());
  // A byte every 50 ms: the head keeps coming, but its time runs from the
  // accept, not from the last byte.
  Client trickle(own.port());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // At 50 ms a byte the 223 bytes would take over 11 seconds, far beyond the 300 ms allowed, so
    // the cut must come while bytes are still arriving.
    std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(200, 'a');
    for (char c : head) {
      if (stop) break;
      trickle.Send(std::string(1, c));
      Pause(50);
    }
  });
  // Both are closed without any reply, and the check also fails if the client merely gave up
  // waiting.
  EXPECT_TRUE(silent.ClosedWithoutReply());
  EXPECT_TRUE(trickle.ClosedWithoutReply());
  // Lets the sender end early. It must be joined before the client and the flag it uses are
  // destroyed.
  stop = true;
  sender.join();
}

TEST(SlowClients, FirstHeadKeepsItsTimeFromTheAccept) {
  Router router;
  ServerOptions options = Guarded(600, 0);
  options.threads = 1;  // both connections in the same thread's lists
  OwnServer own(router, options);
  ASSERT_TRUE(own.ok());
  Client first(own.port());  // accepted now: its head is due in 600 ms
  Client later(own.port());
  later.Send(Get("/"));
  ASSERT_EQ(later.ReadResponse().status, "HTTP/1.1 404 Not Found");
  Pause(300);
  later.Send("GET / HTTP/1.1\r\n");  // its second head is due in 600 ms from now
  Pause(100);
  first.Send("GET / HTTP/1.1\r\n");  // its first bytes do not move its time
  // In rough times from the start: the first head is due at 600 ms, and the bytes sent at 400 ms
  // do not move that. The other connection began its second head at 300 ms, so it is still open
  // when the first closes and ends at about 900 ms. A list ordered by connection instead of by due
  // time would get this wrong.
  EXPECT_TRUE(first.ClosedWithoutReply());
  EXPECT_TRUE(later.OpenAndQuiet());  // still within its own time
  EXPECT_TRUE(later.ClosedWithoutReply());
}

// The head limit applies while a head is under way. Between requests a connection may idle for
// longer, and the 150 ms pause inside the next head stays within its 300.
TEST(SlowClients, IdleKeptAliveConnectionIsLeftAlone) {
  Router router;
  OwnServer own(router, Guarded(300, 300));
  ASSERT_TRUE(own.ok());
  Client c(own.port());
  c.Send(Get("/"));
  EXPECT_EQ(c.ReadResponse().status, "HTTP/1.1 404 Not Found");
  Pause(1000);  // idle for three times the head limit
  // The next head's time runs from its first byte.
  c.Send("GET / HTTP/1.1\r\n");
  Pause(150);
  c.Send("Host: a\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, "HTTP/1.1 404 Not Found");
}

TEST(SlowClients, StalledBodyIsAbandonedWhileASlowOneIsServed) {
  Router router;
  SeenBody seen;
  router.Handle("/record", Recording(&seen));
  OwnServer own(router, Guarded(0, 300));
  ASSERT_TRUE(own.ok());

  // A byte every 100 ms takes a second in all, but never stalls for long.
  Client slow(own.port());
  slow.Send("POST /record HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
  // The body limit is on the gap between bytes, not on the total: ten gaps of 100 ms exceed 300 ms
  // together, but none does alone.
  for (char c : std::string("0123456789")) {
    Pause(100);
    slow.Send(std::string(1, c));
  }
  EXPECT_EQ(slow.ReadResponse().body, "body=0123456789");

  // A complete JSON value of a longer declared body, then nothing: the
  // handler is told to drop it, and the client gets no reply.
  Client stalled(own.port());
  stalled.Send("POST /record HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"a\":1}");
  EXPECT_TRUE(stalled.ClosedWithoutReply());
  // The handler goes on once the connection is closed.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    if (seen.bodies.size() >= 2) break;
    Pause(10);
  }
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.bodies.size(), 2u);
  EXPECT_FALSE(seen.bodies[0].broken || seen.bodies[0].abandoned);
  EXPECT_TRUE(seen.bodies[1].abandoned);
  EXPECT_TRUE(seen.bodies[1].broken);
  // Unlike a body cut short by the client, which is handed over as far as it came, an abandoned
  // one arrives empty. The handler thus cannot act on the seven bytes, which look like a complete
  // JSON value.
  EXPECT_EQ(seen.bodies[1].data, "");
}

TEST(Drain, IdleConnectionsCloseAndServeReturnsAtOnce) {
  Router router;
  OwnServer own(router, ServerOptions{2});
  ASSERT_TRUE(own.ok());
  Client kept(own.port());
  kept.Send(Get("/"));
  EXPECT_EQ(kept.ReadResponse().status, "HTTP/1.1 404 Not Found");
  // Opened but silent: it has a second to begin its request.
  Client silent(own.port());
  // Gives the server time to accept the silent connection, so that the drain finds it open rather
  // than still queued.
  Pause(100);  // accepted
  auto start = std::chrono::steady_clock::now();
  own.server().Drain(std::chrono::seconds(30));
  EXPECT_TRUE(own.server().draining());
  EXPECT_TRUE(RefusedSoon(own.port()));
  // This connection has had its reply and waits between requests, so the drain may close it
  // without cutting anything off.
  EXPECT_TRUE(kept.ClosedWithoutReply());
  EXPECT_TRUE(silent.ClosedWithoutReply());
  EXPECT_EQ(own.Join(), "http: Server closed");
  // Far less than the 30 seconds allowed: draining ends when the last connection is gone, and the
  // time given is just an upper limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(own.server().requests_in_progress(), 0u);
}

TEST(Drain, RequestsInProgressRunToTheirReplyWhichCloses) {
  Router router;
  std::atomic<int> begun{0};
  router.Handle("/wait", Waiting(std::chrono::milliseconds(500), &begun));
  OwnServer own(router, ServerOptions{2});
  ASSERT_TRUE(own.ok());
  // Two requests in progress, one of them with a pipelined second request
  // behind it, which a drained server no longer reads.
  Client first(own.port());
  Client second(own.port());
  first.Send(Get("/wait") + Get("/wait"));
  second.Send(Get("/wait"));
  while (begun < 2) Pause(10);
  // Begins once both handlers are running, so neither request can be mistaken for one that has not
  // started.
  own.server().Drain(std::chrono::seconds(30));
  EXPECT_TRUE(RefusedSoon(own.port()));
  for (Client* c : {&first, &second}) {
    Response r = c->ReadResponse();
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c->Closed());
  }
  EXPECT_EQ(own.Join(), "http: Server closed");
  // Three requests were sent, but the one pipelined behind the first was not begun; its connection
  // closed after the first reply.
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(own.server().requests_in_progress(), 0u);
}

TEST(Drain, ConnectionsOpenedBeforeTheCloseAreServed) {
  Router router;
  std::atomic<int> begun{0};
  // Holds the server's one thread, so that a new connection waits in the
  // listening socket's backlog, unaccepted, when the drain begins.
  router.Handle("/block", [&begun](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    ++begun;
    // A real sleep on purpose: it blocks the server's thread, where a timer would let it go on
    // accepting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Write("unblocked");
    co_return;
  });
  OwnServer own(router, ServerOptions{1});
  ASSERT_TRUE(own.ok());
  // Accepted and silent when the drain begins; its request comes after.
  Client late(own.port());
  Pause(100);
  Client blocking(own.port());
  blocking.Send(Get("/block"));
  while (begun < 1) Pause(5);
  Client backlogged(own.port());
  ASSERT_TRUE(backlogged.connected());
  // The kernel completes the connection and holds these bytes although the server has not accepted
  // it yet.
  backlogged.Send(Get("/"));
  own.server().Drain(std::chrono::seconds(30));
  EXPECT_EQ(blocking.ReadResponse().body, "unblocked");
  Response r = backlogged.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.Header("Connection"), "close");
  // This connection was accepted before the drain but had not sent anything. It still gets its
  // answer because the request comes within the second that a silent connection is given.
  late.Send(Get("/"));
  r = late.ReadResponse();
  EXPECT_EQ(r.status, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(own.Join(), "http: Server closed");
  EXPECT_EQ(own.server().requests_in_progress(), 0u);
}

TEST(Drain, TimeUpEndsServingWithTheCountStillRunning) {
  Router router;
  std::atomic<int> begun{0};
  // Twenty seconds against a drain of 200 ms, so the request cannot finish in time.
  router.Handle("/wait", Waiting(std::chrono::seconds(20), &begun));
  OwnServer own(router, ServerOptions{2});
  ASSERT_TRUE(own.ok());
  Client c(own.port());
  c.Send(Get("/wait"));
  while (begun < 1) Pause(10);
  auto start = std::chrono::steady_clock::now();
  own.server().Drain(std::chrono::milliseconds(200));
  EXPECT_EQ(own.Join(), "http: Server closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The unfinished request stays in the count after Serve has returned, so a caller can report how
  // many were cut off.
  EXPECT_EQ(own.server().requests_in_progress(), 1u);
}

TEST(Drain, BeforeServingEndsItAtOnce) {
  Router router;
  Server server(router, ServerOptions{2});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  // The drain is remembered: Serve, called afterwards, returns at once with its usual closing text
  // instead of accepting or waiting out the 30 seconds.
  server.Drain(std::chrono::seconds(30));
  EXPECT_EQ(server.Serve().text(), "http: Server closed");
}

}  // namespace
}  // namespace platform::http
