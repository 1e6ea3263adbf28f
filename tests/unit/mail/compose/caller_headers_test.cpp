// The caller's own header fields: accepted as they are, encoded, folded,
// or refused with the field's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/v1/mail/compose/caller_headers.h"

namespace {

using Pairs = platform::json::StringPairs;

// One row of the table. A non-empty error means a refusal is expected and lines is not looked at;
// with both empty, as in "None", success with no text is expected.
struct Case {
  const char* name;
  Pairs headers;
  std::string lines;  // the lines written, when accepted
  std::string error;  // the refusal, else ""
};

// 96 characters without a blank, so it exceeds a 78-character line even before a field name is
// added.
const std::string kUrl = "<https://example.org/unsubscribe?u=" + std::string(60, 'a') + ">";

// Accepted lines start with CR LF and have none at the end. "LongValueFoldsAtBlanks" breaks where
// it does because the line is 77 characters long up to "nu" and " xi" would make it 80. Reserved
// and repeated names are matched without regard to case, yet the refusal quotes the name as the
// caller spelled it.
const Case kCases[] = {
    {"None", {}, "", ""},
    {"OneClickUnsubscribe",
     {{"List-Unsubscribe", "<https://example.org/u/1>, <mailto:u@example.org>"},
      {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"},
      {"X-Campaign", "welcome"}},
     "\r\nList-Unsubscribe: <https://example.org/u/1>, <mailto:u@example.org>"
     "\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nX-Campaign: welcome",
     ""},
    {"ThreadingAndAutoSubmitted",
     {{"In-Reply-To", "<a.1@example.org>"}, {"References", "<a.0@example.org> <a.1@example.org>"},
      {"Auto-Submitted", "auto-generated"}},
     "\r\nIn-Reply-To: <a.1@example.org>\r\nReferences: <a.0@example.org> <a.1@example.org>"
     "\r\nAuto-Submitted: auto-generated",
     ""},
    {"EmptyValue", {{"X-Empty", ""}}, "\r\nX-Empty:", ""},
    {"NonAsciiIsEncoded", {{"X-Note", "Grüße"}}, "\r\nX-Note: =?UTF-8?B?R3LDvMOfZQ==?=", ""},
    {"LongValueFoldsAtBlanks",
     {{"X-Tags", "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron"}},
     "\r\nX-Tags: alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu\r\n xi omicron",
     ""},
    // A URL longer than a line cannot fold: it stays after the colon.
    {"LongUrlStaysWhole", {{"List-Unsubscribe", kUrl}}, "\r\nList-Unsubscribe: " + kUrl, ""},
    {"FoldsAfterALongFirstWord", {{"X-Url", kUrl + " next"}}, "\r\nX-Url: " + kUrl + "\r\n next", ""},
    {"TooLongToFold", {{"X-Blob", std::string(1000, 'b')}}, "",
     "headers.X-Blob: holds a run without blanks too long for a line of 998 characters"},
    {"EmptyName", {{"", "v"}}, "", "headers.: not a header field name (printable ASCII without \":\")"},
    {"NameWithColon", {{"X-A:B", "v"}}, "", "headers.X-A:B: not a header field name (printable ASCII without \":\")"},
    {"NameWithBlank", {{"X A", "v"}}, "", "headers.X A: not a header field name (printable ASCII without \":\")"},
    {"NameWithLineEndShownEscaped", {{"X-A\r\nBcc", "v"}}, "",
     "headers.X-A\\x0d\\x0aBcc: not a header field name (printable ASCII without \":\")"},
    {"NonAsciiName", {{"X-Grüße", "v"}}, "",
     "headers.X-Gr\\xc3\\xbc\\xc3\\x9fe: not a header field name (printable ASCII without \":\")"},
    {"ReservedFrom", {{"from", "x@example.org"}}, "", "headers.from: is written by the service"},
    {"ReservedBcc", {{"BCC", "x@example.org"}}, "", "headers.BCC: is written by the service"},
    {"ReservedContent", {{"Content-Transfer-Encoding", "8bit"}}, "",
     "headers.Content-Transfer-Encoding: is written by the service"},
    {"ReservedDkim", {{"DKIM-Signature", "v=1"}}, "", "headers.DKIM-Signature: is written by the service"},
    {"ReservedTrace", {{"Return-Path", "<x@example.org>"}}, "", "headers.Return-Path: is written by the service"},
    {"ReservedMessageId", {{"message-id", "<x@example.org>"}}, "", "headers.message-id: is written by the service"},
    {"Twice", {{"X-Tag", "a"}, {"x-tag", "b"}}, "", "headers.x-tag: given twice"},
    {"ValueWithLf", {{"X-Tag", "a\nBcc: x@example.org"}}, "", "headers.X-Tag: must not contain CR, LF or NUL"},
    {"ValueWithCr", {{"X-Tag", "a\rb"}}, "", "headers.X-Tag: must not contain CR, LF or NUL"},
    {"ValueWithNul", {{"X-Tag", std::string("a\0b", 3)}}, "", "headers.X-Tag: must not contain CR, LF or NUL"},
    // The first fault in the request's order is the one reported.
    {"FirstFaultWins", {{"X-Ok", "1"}, {"Subject", "x"}, {"X-Bad", "\n"}}, "",
     "headers.Subject: is written by the service"},
};

class CallerHeadersTest : public testing::TestWithParam<Case> {};

TEST_P(CallerHeadersTest, WrittenOrRefused) {
  const Case& c = GetParam();
  // 32 is above the number of fields in each row, so the limit on the count cannot hide the fault
  // a row is about.
  platform::Result<std::string> got = mail::CallerHeaderLines(c.headers, 32);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.lines);
  } else {
    // The assertion ends the test here if the call succeeded, so error() is read only from a
    // refused result; the branch above guards the value in the same way.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CallerHeadersTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CallerHeaders, AtMostTheConfiguredCount) {
  Pairs headers;
  // The names differ (X-N0, X-N1, X-N2), otherwise the fields would be refused as given twice
  // before the count is what matters.
  for (int i = 0; i < 3; ++i) headers.emplace_back("X-N" + std::to_string(i), "v");
  EXPECT_TRUE(mail::CallerHeaderLines(headers, 3).ok());
  platform::Result<std::string> got = mail::CallerHeaderLines(headers, 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "headers: at most 2 fields per mail");
}

// Encoded or folded, every line of a value stays within 78 characters and
// unfolds back to the value.
TEST(CallerHeaders, LinesStayWithinTheLimit) {
  // A mix that reaches both paths: characters of one to four bytes, blanks and a tab to fold at,
  // and a 27-character run without a blank.
  const std::string pieces[] = {"word", " ", "é", "報", "😀", "\t", "a-much-longer-piece-of-text"};
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::string value;
    // Unsigned arithmetic wraps, so each seed gives the same value on every run. Seed 0 starts
    // with x = 1, which makes 2 pieces; the first is number 3, "報". A value has 1 to 40 pieces and
    // is never empty.
    unsigned x = seed * 2654435761u + 1;
    for (unsigned n = x % 40 + 1; n > 0; --n) {
      x = x * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so the piece is chosen from
      // the high half.
      value += pieces[(x >> 16) % 7];
    }
    // Names grow from 2 to 51 characters, which moves the column where the value starts and so
    // where the first line must break.
    const std::string name = std::string("X-") + std::string(seed % 50, 'n');
    platform::Result<std::string> got = mail::CallerHeaderLines({{name, value}}, 32);
    ASSERT_TRUE(got.ok()) << got.error().text();
    SCOPED_TRACE(*got);
    // Skips the CR LF that opens the field. After the last line, start becomes size + 2 and ends
    // the loop.
    std::size_t start = 2;
    while (start <= got->size()) {
      std::size_t end = got->find("\r\n", start);
      if (end == std::string::npos) end = got->size();
      EXPECT_LE(end - start, 78u);
      start = end + 2;
    }
    // Values with non-ASCII characters come back as encoded words, so only pure ASCII ones can be
    // compared as text after unfolding.
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      std::string unfolded = *got;
      // The search begins at 2 to keep the CR LF that opens the field. Only the two line-end bytes
      // go: the blank after them belongs to the value.
      for (std::size_t at; (at = unfolded.find("\r\n", 2)) != std::string::npos;) unfolded.erase(at, 2);
      EXPECT_EQ(unfolded, "\r\n" + name + ": " + value);
    }
  }
}

}  // namespace
