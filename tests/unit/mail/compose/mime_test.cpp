// The MIME pieces: Base64 and quoted-printable, the attachment checks and
// the message builder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "api/v1/mail/compose/attachments.h"
#include "api/v1/mail/compose/mime_message.h"
#include "platform/mime/base64.h"
#include "platform/mime/quoted_printable.h"
#include "platform/smtp/base64.h"

namespace {

// ---------------------------------------------------------------------------
// Base64 decoding: outcomes and offsets as Go's base64.StdEncoding.DecodeString

struct DecodeCase {
  // Names the case twice over: PrintTo shows it in place of the text, and the generator at the end
  // of the table makes it part of the test's name, so it must be unique in the table and hold only
  // characters that GoogleTest allows there.
  const char* name;
  std::string text;
  std::string want;   // the bytes, when it decodes
  long error_at;      // the byte offset of the error; -1 when it decodes
};
// GoogleTest finds this overload by the argument's type and uses it to show a parameter; without
// it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBase64Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBase64Test, AsGoDecodesIt) {
  const DecodeCase& c = GetParam();
  platform::Result<std::string> got = platform::mime::DecodeBase64(c.text);
  if (c.error_at < 0) {
    // ASSERT rather than EXPECT, because it leaves the test at once: the next line may read the
    // value only when there is one. The streamed error is evaluated only when the check fails,
    // which is when an error exists.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    // The whole text is compared, so both the wording and the offset are pinned.
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.error_at));
  }
}

// Offsets count line breaks too. A stray character reports its own place: the "!" in "QU!D" is
// byte 2. A group cut short reports the length less the characters gathered for it: "QUJDQQ" gives
// 6 - 2 = 4, and "QUJDQ\n" gives 6 - 1 = 5. A missing second pad reports the end of the text, 3
// for "QQ=" and 5 for "QQ=\r\n", but data in its place reports the first pad, 2 for "QQ=A".
INSTANTIATE_TEST_SUITE_P(
    Offsets, DecodeBase64Test,
    testing::Values(
        DecodeCase{"Empty", "", "", -1},
        DecodeCase{"Whole", "QUJD", "ABC", -1},
        DecodeCase{"TwoPads", "QQ==", "A", -1},
        DecodeCase{"OnePad", "QUI=", "AB", -1},
        DecodeCase{"LongerThanTheFastPath", "QUJDREVGR0hJSktMTU5PUA==", "ABCDEFGHIJKLMNOP", -1},
        DecodeCase{"LineBreaksBetweenGroups", "QUJD\r\nRA==", "ABCD", -1},
        DecodeCase{"LineBreaksInsideAGroup", "Q\nU\r\nJD", "ABC", -1},
        DecodeCase{"LineBreakBetweenPads", "QQ=\n=", "A", -1},
        DecodeCase{"LineBreaksAfterThePadding", "QQ==\r\n\n", "A", -1},
        DecodeCase{"OnlyLineBreaks", "\r\n", "", -1},
        DecodeCase{"TrailingBitsIgnored", "QR==", "A", -1},
        DecodeCase{"OneCharacter", "Q", "", 0},
        DecodeCase{"ThreeCharacters", "QUJ", "", 0},
        DecodeCase{"SecondGroupCut", "QUJDQQ", "", 4},
        DecodeCase{"CutAfterALineBreak", "QUJDQ\n", "", 5},
        DecodeCase{"StrayCharacter", "QU!D", "", 2},
        DecodeCase{"Blank", "QU JD", "", 2},
        DecodeCase{"UrlAlphabet", "QU-_", "", 2},
        DecodeCase{"PadInFirstPlace", "====", "", 0},
        DecodeCase{"PadInSecondPlace", "Q===", "", 1},
        DecodeCase{"PadAfterAWholeGroup", "QUJD=", "", 4},
        DecodeCase{"MissingSecondPad", "QQ=", "", 3},
        DecodeCase{"MissingSecondPadAfterLineBreak", "QQ=\r\n", "", 5},
        DecodeCase{"DataInPlaceOfSecondPad", "QQ=A", "", 2},
        DecodeCase{"GroupAfterThePadding", "QQ==QQ==", "", 4},
        DecodeCase{"DataAfterPaddingAndLineBreaks", "QUI=\n\nx", "", 6},
        DecodeCase{"LaterStrayCharacter", "QUJDREVG\r\nR0!I", "", 12}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Base64 encoding in lines

TEST(Base64Lines, EveryLengthDecodesBackInLinesOf76) {
  // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
  std::mt19937 rng(7);
  // A line of 76 characters holds 57 bytes, so lengths up to 399 = 7 * 57 meet the exact end of a
  // line several times, as well as the three possible paddings.
  for (std::size_t n = 0; n < 400; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // The leading "x" shows that the function appends to what is there and does not overwrite it.
    // It accounts for the 1 added to the expected size and for the scan starting at 1.
    std::string out = "x";
    platform::mime::AppendBase64Lines(bytes, out);
    ASSERT_EQ(out.size(), 1 + platform::mime::Base64LinesSize(n)) << n;
    std::string joined;
    std::size_t at = 1;
    for (;;) {
      std::size_t nl = out.find("\r\n", at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // A line followed by a break must be full; only the last may be shorter. The last may not be
      // empty unless the input is, so 57 bytes must give one line of 76 with no break after it.
      if (nl != std::string::npos) {
        EXPECT_EQ(line.size(), 76u) << n;
      } else {
        EXPECT_LE(line.size(), 76u) << n;
        EXPECT_FALSE(line.empty() && n > 0) << n;
      }
      joined += line;
      if (nl == std::string::npos) break;
      at = nl + 2;
    }
    // With the breaks taken out, the lines must equal what the SMTP encoder makes of the same
    // bytes, so the two encoders check each other.
    EXPECT_EQ(joined, platform::smtp::Base64Encode(bytes)) << n;
  }
}

// ---------------------------------------------------------------------------
// Quoted-printable

// RFC 2045's decoding: soft breaks removed, "=XX" as its byte.
std::string DecodeQp(const std::string& qp) {
  // Accepts only well-formed input: an "=" without hex digits after it makes std::stoi throw,
  // which fails the calling test.
  std::string out;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out.push_back(qp[i]);
      continue;
    }
    if (qp.compare(i + 1, 2, "\r\n") == 0) {
      // Skips the CR and LF; the loop's own step passes the "=", three characters in all.
      i += 2;
      continue;
    }
    // "=C3" gives the text "C3", read in base 16 as 195, and stored as that one byte.
    out.push_back(static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Gives the line ends that encoding is expected to produce: a bare LF gains a CR, while an
// existing CRLF and a lone CR stay as they are. It looks back in the input and not in the output,
// so "a\n\r\n" becomes "a\r\n\r\n".
std::string CrLf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// Checks the rules that hold for any input: decoding gives the text back with its line ends made
// CRLF, lines have at most 76 characters, only printable ASCII, blanks and tabs appear, and no
// line ends in a blank or tab, which mail transport may strip.
void CheckQp(const std::string& text) {
  std::string qp;
  platform::mime::AppendQuotedPrintable(text, qp);
  EXPECT_EQ(DecodeQp(qp), CrLf(text));
  std::size_t at = 0;
  // The position may equal the size: after a final CRLF one empty line is left to look at, and
  // both find and substr accept that position.
  while (at <= qp.size()) {
    std::size_t nl = qp.find("\r\n", at);
    std::string line = qp.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    EXPECT_LE(line.size(), 76u) << line;
    for (char c : line) {
      auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE((u >= 33 && u <= 126) || c == ' ' || c == '\t') << static_cast<int>(u);
    }
    // back() is undefined on an empty string, so empty lines are passed over. A blank before a
    // soft break is fine, as the "=" is then the last character.
    if (!line.empty()) {
      EXPECT_NE(line.back(), ' ') << line;
      EXPECT_NE(line.back(), '\t') << line;
    }
    if (nl == std::string::npos) break;
    at = nl + 2;
  }
}

TEST(QuotedPrintable, Examples) {
  // The limit of 76 includes the "=" of a soft break, so 80 letters split into 75 and 5. After 74
  // letters "=C3" would reach 77, so the break comes before it. In "\r\r\n" only the first CR is
  // alone and becomes "=0D"; the second belongs to the line end. The end of the text counts as a
  // line end for a trailing blank.
  struct {
    std::string text, want;
  } cases[] = {
      {"plain", "plain"},
      {"a=b", "a=3Db"},
      {"café\n", "caf=C3=A9\r\n"},
      {"line \nnext\t\r\nend ", "line=20\r\nnext=09\r\nend=20"},
      {"lone\rcr", "lone=0Dcr"},
      {"\r\r\n", "=0D\r\n"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
  };
  for (const auto& c : cases) {
    std::string out;
    platform::mime::AppendQuotedPrintable(c.text, out);
    EXPECT_EQ(out, c.want) << c.text;
    CheckQp(c.text);
  }
}

TEST(QuotedPrintable, RandomTextsRoundTripWithinTheLimits) {
  std::mt19937 rng(11);
  // Mostly characters with a rule of their own: blanks, "=", CR, LF, a control byte and the two
  // bytes of "é". Those two are drawn separately, so broken UTF-8 occurs as well and must also
  // survive.
  const char alphabet[] = "ab =\t\r\n.\xc3\xa9\x01";
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 400, '\0');
    // The size less one leaves out the terminating NUL of the literal.
    for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    SCOPED_TRACE(text);
    CheckQp(text);
  }
}

// ---------------------------------------------------------------------------
// Attachment checks

struct AttachmentCase {
  const char* name;
  models::MailAttachmentObj attachment;
  std::string error;  // "" when it passes
};
void PrintTo(const AttachmentCase& c, std::ostream* os) { *os << c.name; }

class AttachmentTest : public testing::TestWithParam<AttachmentCase> {};

TEST_P(AttachmentTest, ChecksEachField) {
  const AttachmentCase& c = GetParam();
  // A passing entry stands before the one under test, so the index in the expected messages is 1;
  // an error that named a fixed index 0 would be noticed. The first entry also shows that the
  // fields other than the name may be empty.
  std::vector<models::MailAttachmentObj> list = {{"ok.txt", "", "", false, ""}, c.attachment};
  platform::Result<std::vector<mail::MimeAttachment>> got = mail::ReadAttachments(list);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Both entries must come back, not just the one under test.
    EXPECT_EQ(got->size(), 2u);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Apart from the three cases with an empty error, each entry breaks a rule in one field, and the
// expected text names that field. In "BadBase64" the offset counts the line break: four
// characters, the LF at 4, "QQ" at 5 and 6, so the "=" is byte 7. The multipart type is refused in
// any letter case, while message/rfc822 passes.
INSTANTIATE_TEST_SUITE_P(
    Fields, AttachmentTest,
    testing::Values(
        AttachmentCase{"Plain", {"report 2026.pdf", "application/pdf", "QQ==", true, "logo@x.org"}, ""},
        AttachmentCase{"NonAsciiName", {"Übersicht.csv", "text/csv", "", false, ""}, ""},
        AttachmentCase{"EmptyName", {"", "", "", false, ""}, "attachments[1].filename: is empty"},
        AttachmentCase{"Slash", {"a/b", "", "", false, ""}, "attachments[1].filename: must be a file name, not a path"},
        AttachmentCase{"Backslash", {"C:\\x", "", "", false, ""}, "attachments[1].filename: must be a file name, not a path"},
        AttachmentCase{"DotDot", {"..", "", "", false, ""}, "attachments[1].filename: must be a file name, not a path"},
        AttachmentCase{"Control", {"a\tb", "", "", false, ""}, "attachments[1].filename: must not contain control characters"},
        AttachmentCase{"LineFeed", {"a\nb", "", "", false, ""}, "attachments[1].filename: must not contain control characters"},
        AttachmentCase{"TypeWithoutSubtype", {"a", "text", "", false, ""}, "attachments[1].contentType: must be of the form type/subtype"},
        AttachmentCase{"TypeWithParameter", {"a", "text/plain; charset=x", "", false, ""}, "attachments[1].contentType: must be of the form type/subtype"},
        AttachmentCase{"TypeEmptySubtype", {"a", "text/", "", false, ""}, "attachments[1].contentType: must be of the form type/subtype"},
        AttachmentCase{"TypeTwoSlashes", {"a", "a/b/c", "", false, ""}, "attachments[1].contentType: must be of the form type/subtype"},
        AttachmentCase{"TypeWithCrLf", {"a", "text/plain\r\nX: y", "", false, ""}, "attachments[1].contentType: must be of the form type/subtype"},
        AttachmentCase{"IdWithCrLf", {"a", "", "", true, "x\r\ny"}, "attachments[1].contentId: must not contain CR or LF"},
        AttachmentCase{"IdWithBracket", {"a", "", "", true, "<x>"}, "attachments[1].contentId: must be printable ASCII without blanks, \"<\" or \">\""},
        AttachmentCase{"BadBase64", {"a", "", "QUJD\nQQ=A", false, ""}, "attachments[1].content: illegal base64 data at input byte 7"},
        AttachmentCase{"Message", {"a.eml", "message/rfc822", "", false, ""}, ""},
        AttachmentCase{"Multipart", {"a", "multipart/mixed", "", false, ""}, "attachments[1].contentType: must not be multipart/*: attach its parts one by one"},
        AttachmentCase{"MultipartAnyCase", {"a", "Multipart/Related", "", false, ""}, "attachments[1].contentType: must not be multipart/*: attach its parts one by one"}),
    [](const testing::TestParamInfo<AttachmentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The message builder

struct MimeCase {
  // Holds just the inputs that vary between cases; the addresses and the text body are supplied by
  // the test that uses it.
  std::string subject;
  std::vector<mail::MimeAttachment> attachments;
  std::string html;
};

// Replaces the clock and the random source, so that dates, message IDs and boundaries can be
// written out in the expected strings.
mail::MessageOptions Fixed() {
  mail::MessageOptions o;
  o.standard_headers = true;
  o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797832200)); };
  o.random = [](unsigned char* out, std::size_t n) {
    // The bytes run a0, a1, a2 and so on, and each call starts again at a0. Boundaries drawn from
    // this source would therefore all be equal, which is what makes the "_1" and "_2" suffixes
    // appear in the tests below.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xa0 + i);
  };
  return o;
}

// Splits at CRLF only, so a lone CR or LF stays inside its line where CheckWireForm can find it.
// Text that ends in CRLF yields a last empty line, and empty text yields one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    std::size_t nl = text.find("\r\n", at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 2;
  }
  return out;
}

// Holds for headers and bodies alike: at most 78 characters without the CRLF, ASCII only, and no
// CR or LF outside a CRLF pair.
void CheckWireForm(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    EXPECT_LE(line.size(), 78u) << line;
    for (char c : line) {
      EXPECT_LT(static_cast<unsigned char>(c), 128) << line;
      EXPECT_NE(c, '\r') << line;
      EXPECT_NE(c, '\n') << line;
    }
  }
}

TEST(MimeMessage, TextAloneIsOneQuotedPrintablePart) {
  // With no HTML and no attachments there is nothing to combine, so the message has no multipart
  // and no boundary.
  mail::MimeMail m{{"a@x.org"}, {}, "", "Hi", "Line\n", "", {}, ""};
  // Compares the full message, which pins the order and spacing of the headers too. The first half
  // of the Message-ID is the fixed time in microseconds written in hex: 1797832200000000 is
  // 6631e6da59200. The second half is sixteen bytes from the fixed source, a0 to af, and the
  // domain is that of the sender's address.
  EXPECT_EQ(mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed()),
            "To:a@x.org\r\nFrom:Ops<ops@x.org>\r\nSubject:Hi\r\n"
            "Date: Mon, 21 Dec 2026 05:50:00 +0000\r\n"
            "Message-ID: <6631e6da59200.a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@x.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
            "Line\r\n");
}

TEST(MimeMessage, StructureOfEveryPart) {
  // The second Cc entry has a leading blank, which must vanish, and a name outside ASCII, which
  // must be encoded while its address stays readable.
  mail::MimeMail m{{"a@x.org"}, {"Bob <b@x.org>", " Zoë <z@x.org>"}, "Desk <d@x.org>", "Hi", "text",
                   "<img src=\"cid:logo\">", {}, ""};
  // An inline image with an ID that the HTML refers to: this is what brings in the
  // multipart/related level.
  m.attachments.push_back({"logo.png", "image/png", "PNG", true, "logo"});
  m.attachments.push_back({std::string(100, 'r') + ".pdf", "application/pdf", std::string(100, 'p'), false, ""});
  // The empty type must come out as application/octet-stream, and the empty content as a part
  // without a body.
  m.attachments.push_back({"é.txt", "", "", false, ""});
  std::string text = mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed());
  CheckWireForm(text);
  // The boundaries come from the fixed random bytes, one per multipart.
  const std::string b = "=_a0a1a2a3a4a5a6a7a8a9aaab";
  // The suffixes grow from the inside out: the innermost multipart has the plain boundary and the
  // outermost the last one, as an outer boundary must not occur in anything it encloses.
  const std::string related = b, alternative = b + "_1", mixed = b + "_2";
  // The headers end at the first blank line, so the checks on the head cannot be met by a part
  // further down.
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nCc: Bob <b@x.org>, =?UTF-8?B?Wm/Dqw==?= <z@x.org>\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReply-To: Desk <d@x.org>"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: multipart/mixed;\r\n boundary=\"" + mixed + "\""), std::string::npos) << head;
  EXPECT_EQ(head.find("Bcc"), std::string::npos);

  // The order of the delimiters gives the nesting.
  std::vector<std::string> delimiters;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("--")) delimiters.push_back(line);
  }
  // Read in order: mixed opens with the alternative, whose first part is the plain text and whose
  // second is the related group. That group holds the HTML and the logo, then closes, and the
  // alternative closes after it. The two remaining mixed delimiters start the PDF and the text
  // file, and the last one ends the message.
  EXPECT_EQ(delimiters,
            (std::vector<std::string>{"--" + mixed, "--" + alternative, "--" + alternative,
                                      "--" + related, "--" + related, "--" + related + "--",
                                      "--" + alternative + "--", "--" + mixed, "--" + mixed,
                                      "--" + mixed + "--"}));
  // The attachment holds decoded bytes, so the builder must encode them: "PNG" becomes "UE5H".
  EXPECT_NE(text.find("Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo>\r\n\r\nUE5H\r\n"),
            std::string::npos)
      << text;
  // A long name in RFC 2231 sections; a non-ASCII one encoded.
  EXPECT_NE(text.find("Content-Disposition: attachment;\r\n filename*0*=UTF-8''rrrr"), std::string::npos) << text;
  // Only section 0 carries the character set; the later sections go on with the bare name.
  EXPECT_NE(text.find("\r\n filename*1*=rrr"), std::string::npos) << text;
  // Of the three CRLFs before the delimiter, the first ends the last header, the second is the
  // blank line and the third belongs to the delimiter, so the body between them is empty.
  EXPECT_NE(text.find("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment;\r\n filename*=UTF-8''%C3%A9.txt\r\n\r\n\r\n--" + mixed + "--\r\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("--" + mixed + "--\r\n"));
}

TEST(MimeMessage, BoundaryFoundInAPartIsNotUsed) {
  const std::string first = "=_a0a1a2a3a4a5a6a7a8a9aaab";
  mail::MimeMail m{{"a@x.org"}, {}, "", "Hi", "text", "html", {}, ""};
  // The name contains both the plain boundary and the one with "_1", so one attachment rules out
  // two candidates for the multipart around it.
  m.attachments.push_back({first + "_1.txt", "", "x", false, ""});
  std::string text = mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed());
  // The alternative takes the first candidate; the mixed part holds it
  // (and the second) in the file name, so it takes the third.
  EXPECT_NE(text.find("multipart/alternative;\r\n boundary=\"" + first + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("multipart/mixed;\r\n boundary=\"" + first + "_2\""), std::string::npos) << text;
}

TEST(MimeMessage, RandomNamesStayWithinTheLimits) {
  std::mt19937 rng(5);
  // Characters of one to four bytes in UTF-8, where a cut in the wrong place would split one,
  // together with those that have a meaning in header syntax: the quote ends a quoted string, "=?"
  // opens an encoded word, and "%", "*" and "'" belong to the RFC 2231 form.
  const std::string pieces[] = {"a", " ", "é", "報", "😀", "%", "\"", "=?", "*", "'"};
  for (int round = 0; round < 200; ++round) {
    std::string name;
    // Draws 1 to 120 pieces, so a name is never empty. The 10 must match the number of pieces
    // above.
    for (std::size_t n = rng() % 120 + 1; n > 0; --n) name += pieces[rng() % 10];
    mail::MimeMail m{{"a@x.org"}, {}, "", "Hi", "t", "", {}, ""};
    m.attachments.push_back({name, "", "x", false, ""});
    SCOPED_TRACE(name);
    // Only the form on the wire is checked here; that a name reads back correctly is not.
    CheckWireForm(mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed()));
  }
}

// Display names of every length in Cc, Reply-To and To, before addresses
// short and long: encoded where needed, every line within 78.
TEST(MimeMessage, RandomDisplayNamesStayWithinTheLimits) {
  std::mt19937 rng(9);
  const std::string pieces[] = {"a", " ", "é", "報", "😀", "=?"};
  // Captures the generator by reference, so each call moves it on and returns a different entry.
  auto item = [&] {
    std::string name;
    for (std::size_t n = rng() % 60 + 1; n > 0; --n) name += pieces[rng() % 6];
    // Up to 40 characters, which with the brackets and "@example.org" makes 54 without a blank, a
    // long run to fit beside a name.
    std::string local(rng() % 40 + 1, 'x');
    return (rng() % 2 ? " " : "") + name + " <" + local + "@example.org>";
  };
  for (int round = 0; round < 200; ++round) {
    // The elements of a braced list are evaluated from left to right, so the same seed gives the
    // same entries with any compiler; as arguments of an ordinary function call their order would
    // be open.
    mail::MimeMail m{{item(), item()}, {item(), item(), item()}, item(), "Hi", "t", "", {}, ""};
    std::string text = mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed());
    SCOPED_TRACE(text.substr(0, text.find("\r\n\r\n")));
    CheckWireForm(text);
  }
}

// The composer's faults that outside readers found: each case is one
// attachment, or one subject, and what its part (or header) must say.
TEST(MimeMessage, PartsReadersTakeBack) {
  struct Case {
    const char* name;
    MimeCase input;
    std::vector<std::string> present;  // substrings of the message
    // Searched for in the full message, headers and all parts, so the inputs of a case must not
    // bring in these strings by themselves.
    std::vector<std::string> absent;
  };
  const std::string eml = "From: a@x.org\nSubject: inner\n\nHello.\n";
  // An attached message goes out as 7bit, with bare LFs made CRLF, as long as its content allows
  // that. A byte above 127, a line of 999 characters (the standard allows 998) or a lone CR turns
  // it into application/octet-stream in Base64; the type changes too, because message/rfc822 may
  // not be Base64. An inline attachment counts as inline only when there is HTML to show it in,
  // but keeps its Content-ID either way.
  const Case cases[] = {
      {"MessageIn7bit", {"Hi", {{"a.eml", "message/rfc822", eml, false, ""}}, ""},
       {"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n"
        "Content-Disposition: attachment; filename=\"a.eml\"\r\n\r\n"
        "From: a@x.org\r\nSubject: inner\r\n\r\nHello.\r\n\r\n--"},
       {"base64"}},
      {"MessageWithCrLfKept", {"Hi", {{"a.eml", "Message/RFC822", "S: x\r\n\r\nB\r\n", false, ""}}, ""},
       {"Content-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment; filename=\"a.eml\"\r\n\r\n"
        "S: x\r\n\r\nB\r\n\r\n--"},
       {"base64"}},
      {"EightBitMessageAsOctets", {"Hi", {{"a.eml", "message/rfc822", "S: \xc3\xa9\n", false, ""}}, ""},
       {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"},
       {"message/rfc822"}},
      {"LongLineMessageAsOctets", {"Hi", {{"a.eml", "message/rfc822", std::string(999, 'x'), false, ""}}, ""},
       {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"},
       {"message/rfc822"}},
      {"BareCrMessageAsOctets", {"Hi", {{"a.eml", "message/global", "a\rb", false, ""}}, ""},
       {"Content-Type: application/octet-stream\r\n"},
       {"message/global"}},
      {"InlineWithoutHtmlIsAnAttachment", {"Hi", {{"a.png", "image/png", "P", true, "a@x"}}, ""},
       {"Content-Type: multipart/mixed", "Content-Disposition: attachment; filename=\"a.png\"\r\nContent-ID: <a@x>"},
       {"inline"}},
      {"InlineWithHtmlStaysInline", {"Hi", {{"a.png", "image/png", "P", true, "a@x"}}, "<img src=\"cid:a@x\">"},
       {"multipart/related", "Content-Disposition: inline; filename=\"a.png\""},
       {"attachment"}},
      // 71 characters without a blank: "Subject:" and the run would make 79.
      {"SubjectWithoutBlanksIsEncoded", {std::string(71, 's'), {}, ""},
       {"\r\nSubject:=?UTF-8?B?c3Nz"},
       {std::string(71, 's')}},
      {"SubjectThatFitsStays", {std::string(70, 's'), {}, ""},
       {"\r\nSubject:" + std::string(70, 's') + "\r\n"},
       {"=?UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text body is the same in each case, so an attachment always has a part beside it and the
    // message becomes a multipart.
    mail::MimeMail m{{"a@x.org"}, {}, "", c.input.subject, "text", c.input.html, c.input.attachments, ""};
    std::string text = mail::BuildMimeMessage(m, "Ops", "ops@x.org", Fixed());
    CheckWireForm(text);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

}  // namespace
