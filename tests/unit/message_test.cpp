/*
 * Checks the text that mail::mailQQMessage builds, byte for byte. Each row of the table holds the
 * five arguments and the complete message they must give, and one parameterised test runs once per
 * row. The comparison is exact string equality, so a changed header order, line end or blank
 * fails.
 */
#include "api/v1/mail/message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Rows fill these fields by position, and neighbouring strings swapped by mistake would still
// compile.
struct MessageCase {
  const char* name;
  std::vector<std::string> to;
  std::string subject;
  std::string content;
  std::string displayName;
  std::string sender;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup, so a failing row is shown by its name.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class MessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, BuildsTheTextByteForByte) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(mail::mailQQMessage(c.to, c.subject, c.content, c.displayName, c.sender), c.want);
}

// Begins with the line end that closes the Subject line, so rows append it straight after the
// subject. TwoRecipients spells these bytes out instead.
const std::string kHeaderEnd = "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";

// The lambda turns each row's name into the test's suffix, so names must be unique and hold no
// blanks or punctuation.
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

}  // namespace
