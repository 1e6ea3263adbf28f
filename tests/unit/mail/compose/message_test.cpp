/*
 * Checks the mail text that mailQQMessage builds, and the helpers that encode its header values.
 * Called without options, it gives a bare form that is compared byte for byte; with
 * standard_headers it adds Date, Message-ID and MIME-Version and encodes, quotes or folds long and
 * special values. Fixed pins the clock and the random bytes so that this second form can be
 * compared exactly too. EncodeWords is also tested alone by decoding its output, and the folding
 * tests split the header into lines, then unfold it to find the original text again.
 */
#include "api/v1/mail/compose/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "api/v1/mail/compose/encoded_words.h"
#include "platform/smtp/base64.h"
#include "platform/utf8.h"

namespace {

struct MessageCase {
  const char* name;
  std::vector<std::string> to;
  std::string subject;
  std::string content;
  std::string displayName;
  std::string sender;
  std::string want;
};
// gtest finds this through the argument's namespace and prints the case's name when a test fails;
// without it, it would dump the bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, BuildsTheTextByteForByte) {
  const MessageCase& c = GetParam();
  // No options are passed, so the text must hold just To, From, Subject and Content-Type, and
  // non-ASCII values stay raw.
  EXPECT_EQ(mail::mailQQMessage(c.to, c.subject, c.content, c.displayName, c.sender), c.want);
}

// Opens with the CR LF that ends the Subject line and closes with the empty line before the
// content, so a row appends it straight to its subject.
const std::string kHeaderEnd = "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Layout, MessageTest,
    testing::Values(
        MessageCase{"TwoRecipients", {"ann", "bob"}, "Hi", "Line 1", "Ops", "ops",
                    "To:ann,bob\r\nFrom:Ops<ops>\r\nSubject:Hi\r\n"
                    "Content-Type:text/plain;charset=UTF-8\r\n\r\nLine 1"},
        MessageCase{"OneRecipientNoComma", {"a@x.org"}, "s", "c", "N", "n@x.org",
                    "To:a@x.org\r\nFrom:N<n@x.org>\r\nSubject:s" + kHeaderEnd + "c"},
        MessageCase{"LeadingBlankKept", {"a@x.org", " b@x.org"}, "s", "c", "N", "n@x.org",
                    "To:a@x.org, b@x.org\r\nFrom:N<n@x.org>\r\nSubject:s" + kHeaderEnd + "c"},
        MessageCase{"EmptyDisplayName", {"a@x.org"}, "s", "c", "", "n@x.org",
                    "To:a@x.org\r\nFrom:<n@x.org>\r\nSubject:s" + kHeaderEnd + "c"},
        MessageCase{"NonAsciiRaw", {"a@x.org"}, "Grüße – 你好", "c", "Zoë", "n@x.org",
                    "To:a@x.org\r\nFrom:Zoë<n@x.org>\r\nSubject:Grüße – 你好" + kHeaderEnd + "c"},
        MessageCase{"LoneLineFeedKept", {"a"}, "s", "one\ntwo\r\nthree", "N", "n",
                    "To:a\r\nFrom:N<n>\r\nSubject:s" + kHeaderEnd + "one\ntwo\r\nthree"},
        MessageCase{"TrailingLineEndKept", {"a"}, "s", "body\r\n", "N", "n",
                    "To:a\r\nFrom:N<n>\r\nSubject:s" + kHeaderEnd + "body\r\n"},
        MessageCase{"NoLineEndAppended", {"a"}, "s", "body", "N", "n",
                    "To:a\r\nFrom:N<n>\r\nSubject:s" + kHeaderEnd + "body"},
        MessageCase{"DotsAndBlanksUntouched", {"a"}, "s", ".\n. x\n", " N ", "n",
                    "To:a\r\nFrom: N <n>\r\nSubject:s" + kHeaderEnd + ".\n. x\n"}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The standard headers

// 2026-12-21 05:50:00.123456 UTC, and the random bytes 00 01 .. 0f.
mail::MessageOptions Fixed(std::string id_domain = "") {
  mail::MessageOptions o;
  o.standard_headers = true;
  o.id_domain = std::move(id_domain);
  // The microseconds matter: they are part of the Message-ID, while the Date line shows whole
  // seconds only.
  o.clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797832200) +
                                                 std::chrono::microseconds(123456));
  };
  // Counting bytes make it visible in the id that each byte is used once and in order.
  o.random = [](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
  };
  return o;
}

const std::string kDate = "Date: Mon, 21 Dec 2026 05:50:00 +0000\r\n";
// The id begins with the clock's microseconds since 1970 in hex: 1797832200123456 is
// 6631e6da77440. After the dot come 16 random bytes as 32 hex digits. The domain and ">" are added
// by each row.
const std::string kIdPart = "<6631e6da77440.000102030405060708090a0b0c0d0e0f@";
const std::string kTail = "MIME-Version: 1.0\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";

struct StandardCase {
  const char* name;
  std::string subject;
  std::string displayName;
  std::string sender;
  std::string id_domain;
  std::string want;  // the whole text; the content is "c", the recipient "a@x.org"
};
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

class StandardHeadersTest : public testing::TestWithParam<StandardCase> {};

TEST_P(StandardHeadersTest, BuildsTheTextByteForByte) {
  const StandardCase& c = GetParam();
  // The recipient and the content are the same for each row, so a difference in the text comes
  // from the subject, the names or the id's domain.
  EXPECT_EQ(mail::mailQQMessage({"a@x.org"}, c.subject, "c", c.displayName, c.sender, Fixed(c.id_domain)),
            c.want);
}

// The id's domain is id_domain if given, else the part of the sender after the @, else
// "localhost"; a sender domain with a blank or two dots in a row also gives "localhost". A plain
// or quoted name stands directly before "<", but an encoded one needs a blank between, since an
// encoded word must be set apart from what follows.
INSTANTIATE_TEST_SUITE_P(
    Headers, StandardHeadersTest,
    testing::Values(
        StandardCase{"AsciiKeepsTodaysLines", "Hi", "Ops", "ops@example.com", "",
                     "To:a@x.org\r\nFrom:Ops<ops@example.com>\r\nSubject:Hi\r\n" + kDate +
                         "Message-ID: " + kIdPart + "example.com>\r\n" + kTail + "c"},
        StandardCase{"IdUnderTheEhloName", "Hi", "", "ops@example.com", "mx1.example.net",
                     "To:a@x.org\r\nFrom:<ops@example.com>\r\nSubject:Hi\r\n" + kDate +
                         "Message-ID: " + kIdPart + "mx1.example.net>\r\n" + kTail + "c"},
        StandardCase{"IdUnderAnAddressLiteral", "Hi", "", "ops@example.com", "[192.0.2.1]",
                     "To:a@x.org\r\nFrom:<ops@example.com>\r\nSubject:Hi\r\n" + kDate +
                         "Message-ID: " + kIdPart + "[192.0.2.1]>\r\n" + kTail + "c"},
        StandardCase{"SenderWithoutDomain", "Hi", "", "ops", "",
                     "To:a@x.org\r\nFrom:<ops>\r\nSubject:Hi\r\n" + kDate + "Message-ID: " + kIdPart +
                         "localhost>\r\n" + kTail + "c"},
        StandardCase{"SenderDomainUnfitForAnId", "Hi", "", "ops@exa mple..com", "",
                     "To:a@x.org\r\nFrom:<ops@exa mple..com>\r\nSubject:Hi\r\n" + kDate +
                         "Message-ID: " + kIdPart + "localhost>\r\n" + kTail + "c"},
        StandardCase{"NonAsciiSubjectAndName", "Grüße", "Zoë", "n@x.org", "",
                     "To:a@x.org\r\nFrom:=?UTF-8?B?Wm/Dqw==?= <n@x.org>\r\n"
                     "Subject:=?UTF-8?B?R3LDvMOfZQ==?=\r\n" +
                         kDate + "Message-ID: " + kIdPart + "x.org>\r\n" + kTail + "c"},
        // The first line holds "Subject:" and a word of at most 42 bytes (76
        // characters); "你" would be cut there, so the word ends before it.
        // Later lines carry 45 bytes: the emoji would be cut, so it begins
        // the third word.
        StandardCase{"LongSubjectSplitAtCharacters",
                     std::string(40, 'a') + "你" + std::string(41, 'b') + "😀ccc", "", "n@x.org", "",
                     "To:a@x.org\r\nFrom:<n@x.org>\r\n"
                     "Subject:=?UTF-8?B?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ==?=\r\n"
                     " =?UTF-8?B?5L2gYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=?=\r\n"
                     " =?UTF-8?B?8J+YgGNjYw==?=\r\n" +
                         kDate + "Message-ID: " + kIdPart + "x.org>\r\n" + kTail + "c"},
        // "ZoëZoë…" (52 bytes): 42 bytes fit after "From:", which cuts
        // before an "ë"; the address follows on the words' last line when
        // it fits there, else on a line of its own.
        StandardCase{"LongDisplayName", [] {
                       // This is the subject. "Zoë" has 4 bytes, so the text has 52. After
                       // "Subject:" 68 of 76 characters are left; the word's frame takes 12, and
                       // the remaining 56 hold 14 Base64 groups, or 42 bytes. That is ten times
                       // "Zoë" and "Zo", and the other 10 bytes go to the second word.
                       std::string s;
                       for (int i = 0; i < 13; ++i) s += "Zoë";
                       return s;
                     }(),
                     [] {
                       // The same text as display name: "From:" leaves 3 characters more, too few
                       // for another group of 4, so the cut falls at the same place.
                       std::string s;
                       for (int i = 0; i < 13; ++i) s += "Zoë";
                       return s;
                     }(),
                     "n@x.org", "",
                     "To:a@x.org\r\nFrom:=?UTF-8?B?Wm/Dq1pvw6tab8OrWm/Dq1pvw6tab8OrWm/Dq1pvw6tab8OrWm/Dq1pv?=\r\n"
                     " =?UTF-8?B?w6tab8OrWm/Dqw==?= <n@x.org>\r\n"
                     "Subject:=?UTF-8?B?Wm/Dq1pvw6tab8OrWm/Dq1pvw6tab8OrWm/Dq1pvw6tab8OrWm/Dq1pv?=\r\n"
                     " =?UTF-8?B?w6tab8OrWm/Dqw==?=\r\n" +
                         kDate + "Message-ID: " + kIdPart + "x.org>\r\n" + kTail + "c"},
        // " =?…?= <address>" would take 82 characters.
        StandardCase{"AddressFoldedAfterAFullLine", "s", "Zoë Zoë Zoë Zoë Zoë Zoë Zoë Zoë Zoë Zoë",
                     "a-much-longer-sender-address@notifications.example.com", "",
                     "To:a@x.org\r\nFrom:=?UTF-8?B?Wm/DqyBab8OrIFpvw6sgWm/DqyBab8OrIFpvw6sgWm/DqyBab8OrIFpv?=\r\n"
                     " =?UTF-8?B?w6sgWm/Dqw==?=\r\n <a-much-longer-sender-address@notifications.example.com>\r\n"
                     "Subject:s\r\n" +
                         kDate + "Message-ID:\r\n " + kIdPart + "notifications.example.com>\r\n" + kTail + "c"},
        // A name with specials is a quoted-string, or readers split it.
        StandardCase{"NameWithSpecialsQuoted", "Hi", "Acme, Inc. \"Ops\"", "n@x.org", "",
                     "To:a@x.org\r\nFrom:\"Acme, Inc. \\\"Ops\\\"\"<n@x.org>\r\nSubject:Hi\r\n" + kDate +
                         "Message-ID: " + kIdPart + "x.org>\r\n" + kTail + "c"},
        // "Subject:" and 71 characters without a blank would make 79.
        StandardCase{"SubjectWithoutBlanksEncoded", std::string(71, 's'), "", "n@x.org", "",
                     "To:a@x.org\r\nFrom:<n@x.org>\r\n"
                     "Subject:=?UTF-8?B?c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nz?=\r\n"
                      " =?UTF-8?B?c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=?=\r\n" +
                         kDate + "Message-ID: " + kIdPart + "x.org>\r\n" + kTail + "c"}),
    [](const testing::TestParamInfo<StandardCase>& info) { return std::string(info.param.name); });

TEST(StandardHeaders, DateOfASingleDigitDay) {
  mail::MessageOptions o = Fixed();
  // Two days and nine seconds into 2027: the day must be written "3" without a zero, while the
  // time keeps its zeros as "00:00:09".
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1798934409)); };
  std::string text = mail::mailQQMessage({"a"}, "s", "c", "", "n@x.org", o);
  EXPECT_NE(text.find("\r\nDate: Sun, 3 Jan 2027 00:00:09 +0000\r\nMessage-ID: <6641f0e6c3440."),
            std::string::npos)
      << text;
}

TEST(StandardHeaders, SystemClockAndRandomGiveDistinctIds) {
  // Neither clock nor random is set, so the built-in sources are used.
  mail::MessageOptions o;
  o.standard_headers = true;
  auto id = [&] {
    std::string text = mail::mailQQMessage({"a"}, "s", "c", "", "n@x.org", o);
    std::size_t at = text.find("Message-ID: <");
    // Takes the text from "Message-ID: <" up to, but not including, the ">". The short domain
    // keeps the id on the field's first line, which this search needs.
    return text.substr(at, text.find('>', at) - at);
  };
  std::string first = id(), second = id();
  EXPECT_NE(first, second);
  // 13 hex digits hold the microseconds for dates from 1978 to 2112, so the length is fixed for a
  // sane system clock; 1 is the dot and 32 the random part.
  EXPECT_EQ(first.size(), std::string("Message-ID: <").size() + 13 + 1 + 32 + std::string("@x.org").size())
      << first;
}

// Every split of texts of every length and width of character: words of at
// most 75 characters on lines of at most 76, each word whole UTF-8, and
// the words together give back the text.
TEST(EncodeWords, SplitsOnlyBetweenCharactersWithinTheLimits) {
  const std::string pieces[] = {"a", "é", "你", "😀", "\xff"};  // 1 to 4 bytes, and a stray byte
  for (const std::string& piece : pieces) {
    // The column already taken on the first line: 5 as after "From:", 8 as after "Subject:", and
    // 30 for a much shorter first word.
    for (std::size_t used : {5u, 8u, 30u}) {
      std::string text;
      for (int n = 0; n < 60; ++n) {
        text += piece;
        // Adds a one-byte "x" at n = 3, 10, 17 and so on. Without it, characters of one width
        // would always meet the limit at the same offsets.
        if (n % 7 == 3) text += "x";  // shifts where the cuts fall
        SCOPED_TRACE(text);
        std::string words = mail::EncodeWords(text, used);
        std::string back;
        std::size_t line_start = 0;
        // Counts against the first line only, and is cleared once that line has been measured.
        std::size_t first_extra = used;
        for (;;) {
          std::size_t end = words.find("\r\n", line_start);
          std::string_view line(words.data() + line_start,
                                (end == std::string::npos ? words.size() : end) - line_start);
          EXPECT_LE(line.size() + first_extra, 76u);
          first_extra = 0;
          // Lines after the first start with the blank that makes them a continuation; it is not
          // part of the word.
          std::string_view word = line_start == 0 ? line : line.substr(1);
          if (line_start != 0) {
            EXPECT_EQ(line.front(), ' ');
          }
          EXPECT_LE(word.size(), 75u);
          // Must hold before the substr below, which drops the 10 characters of "=?UTF-8?B?" and
          // the 2 of "?=".
          ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?="));
          // Each word is decoded by itself, as a reader does, so Base64 running on from one word
          // into the next would show up here.
          platform::Result<std::string> bytes =
              platform::smtp::Base64Decode(word.substr(10, word.size() - 12));
          ASSERT_TRUE(bytes.ok());
          // The stray byte is not valid UTF-8 on its own, so for it only the limits and the round
          // trip are checked.
          if (piece != "\xff") {
            auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
            auto* e = p + bytes->size();
            while (p < e) {
              // ASCII is counted here without a call. A length of 0 is taken as a cut character,
              // and the assertion then stops the test, since p would no longer advance.
              std::size_t len = *p < 0x80 ? 1 : platform::Utf8SequenceLength(p, e);
              ASSERT_NE(len, 0u) << "a character was cut";
              p += len;
            }
          }
          back += *bytes;
          // Leaves before line_start is computed from npos.
          if (end == std::string::npos) break;
          line_start = end + 2;
        }
        EXPECT_EQ(back, text);
      }
    }
  }
}

TEST(EncodeWords, OnlyNonAsciiNeedsEncoding) {
  // 0x7f is still ASCII: being a control character does not count here.
  EXPECT_FALSE(mail::NeedsEncoding("plain ASCII, even ~ and \x7f"));
  EXPECT_TRUE(mail::NeedsEncoding("caf\xc3\xa9"));
  EXPECT_TRUE(mail::NeedsEncoding("\x80"));
  // Text shaped like an encoded word would be decoded by a reader.
  EXPECT_TRUE(mail::NeedsEncoding("Status =?UTF-8?Q?ok?= done"));
  // The opening mark alone is enough, with no closing "?=". The next check shows that "=" and "?"
  // set apart, or "?=" alone, are not.
  EXPECT_TRUE(mail::NeedsEncoding("=?"));
  EXPECT_FALSE(mail::NeedsEncoding("= ? ?= =x"));
  EXPECT_EQ(mail::EncodeWords("", 8), "");
}

// ---------------------------------------------------------------------------
// Line lengths of the standard form

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // The text must hold the empty line that ends the header, because the loop below runs up to it.
  std::size_t head_end = text.find("\r\n\r\n");
  std::size_t at = 0;
  // The last header line ends at head_end itself, so at then becomes head_end + 2 and the loop
  // stops without adding the empty line.
  while (at < head_end) {
    std::size_t nl = text.find("\r\n", at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 2;
  }
  return lines;
}

// The header part with every fold (CR LF before a blank) taken out.
std::string Unfolded(const std::string& text) {
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  std::string out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head.compare(i, 3, "\r\n ") == 0 || head.compare(i, 3, "\r\n\t") == 0) {
      // Together with the loop's own step this passes both CR and LF; the blank after them is
      // copied next, so "a\r\n b" becomes "a b".
      ++i;
      continue;
    }
    out.push_back(head[i]);
  }
  return out;
}

std::string Words(int n, const char* word) {
  std::string s;
  // The blank goes between words, not after the last: three times "ab" gives "ab ab ab". A word
  // with trailing blanks therefore makes longer runs of them.
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(word);
  return s;
}

struct FoldCase {
  const char* name;
  std::vector<std::string> to;
  std::string subject;
  std::string displayName;
  std::string id_domain;
  std::string unfolded_line;  // a line the unfolded header must hold; "" for none
  std::size_t max_line;       // the longest line allowed
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class FoldTest : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldTest, LinesWithinTheLimitAndTheTextKept) {
  const FoldCase& c = GetParam();
  std::string text = mail::mailQQMessage(c.to, c.subject, "c", c.displayName, "n@x.org", Fixed(c.id_domain));
  for (const std::string& line : Lines(text)) {
    EXPECT_LE(line.size(), c.max_line) << line;
    // A fold inside a run of blanks, or before the blanks at the end of a value, could leave such
    // a line.
    EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "a line of blanks only";
  }
  std::string head = Unfolded(text);
  // Rows whose header text is encoded or otherwise not compared leave the expected line empty; the
  // limits on lines still apply to them.
  if (!c.unfolded_line.empty()) {
    // The line ends on both sides make this match a whole field. It works for From, Subject and
    // Message-ID, which have fields before and after them; the unfolded head has no line end at
    // its start or end.
    EXPECT_NE(head.find("\r\n" + c.unfolded_line + "\r\n"), std::string::npos) << head;
  }
  // The first empty line must be the one right before the content, so folding cannot have ended
  // the header early.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n")), "\r\n\r\nc");
}

// max_line tells which rule a row is about: 78 where a line can be folded, 998 where the id has no
// blank inside and already passes 78 on a line of its own, and 76 where the text turns into
// encoded words.
INSTANTIATE_TEST_SUITE_P(
    Folding, FoldTest,
    testing::Values(
        // 177 characters of subject: folded at blanks, the same text unfolded.
        FoldCase{"LongAsciiSubject", {"a@x.org"}, Words(25, "status") + " finished ok",
                 "", "", "Subject:" + Words(25, "status") + " finished ok", 78},
        FoldCase{"SubjectWithRunsOfBlanks", {"a@x.org"}, Words(12, "word    ") + "   end  ", "", "",
                 "Subject:" + Words(12, "word    ") + "   end  ", 78},
        // An 18-character ehloName makes "Message-ID: <...>" 79 characters.
        FoldCase{"MessageIdBeforeTheBracket", {"a@x.org"}, "s", "", "mx1.example.net.au",
                 "Message-ID: " + kIdPart + "mx1.example.net.au>", 78},
        FoldCase{"VeryLongIdDomainPasses78", {"a@x.org"}, "s", "", std::string(100, 'd') + ".example",
                 "Message-ID: " + kIdPart + std::string(100, 'd') + ".example>", 998},
        FoldCase{"LongAsciiDisplayName", {"a@x.org"}, "s", Words(12, "Operations"), "",
                 "From:" + Words(12, "Operations") + "<n@x.org>", 78},
        FoldCase{"ManyRecipients", {"first@example.org", " second@example.org", "third@example.org",
                                    "fourth@example.org", "fifth@example.org"},
                 "s", "", "", "", 78},
        // No blank to fold at within 998: encoded words instead.
        FoldCase{"RunWithoutBlanks", {"a@x.org"}, std::string(1200, 'x'), "", "", "", 76}),
    [](const testing::TestParamInfo<FoldCase>& info) { return std::string(info.param.name); });

TEST(StandardHeaders, TextShapedLikeAnEncodedWordIsEncoded) {
  // 44 characters, all ASCII, so only the "=?" inside can be the reason for encoding it.
  const std::string subject = "Status =?UTF-8?Q?ok?= and =?x?= at 100% done";
  std::string text = mail::mailQQMessage({"a@x.org"}, subject, "c", "=?x?= Ops", "n@x.org", Fixed());
  EXPECT_EQ(text.find("Subject:Status"), std::string::npos) << text;
  // The first word takes 42 bytes, which is 14 whole Base64 groups without padding, so its start
  // can be compared without knowing how the last 2 bytes are carried.
  EXPECT_NE(text.find("\r\nSubject:=?UTF-8?B?" + platform::smtp::Base64Encode(subject.substr(0, 42))),
            std::string::npos)
      << text;
  // The 9-byte name fits in one word, so the whole field up to the address can be expected on one
  // line.
  EXPECT_NE(text.find("\r\nFrom:=?UTF-8?B?" + platform::smtp::Base64Encode("=?x?= Ops") + "?= <n@x.org>"),
            std::string::npos)
      << text;
}

}  // namespace
