// Mailboxes of header lines: display names quoted, encoded or folded so
// that readers take back the name and the address, and the address an item
// gives the envelope.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "api/v1/mail/compose/mailbox.h"

namespace {

struct Case {
  const char* name;
  std::string item;
  std::string header;  // as HeaderMailbox writes it at column 4
};

const std::string kLongRun(90, 'n');
// 45 of its bytes in Base64: what one encoded word of a line carries.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}
const std::string kNnn = Repeat("bm5u", 15);

const Case kCases[] = {
    {"BareAddressStays", "ann@example.org", "ann@example.org"},
    {"AngleAddressStays", "<ann@example.org>", "<ann@example.org>"},
    {"PlainName", "Ann Lee <ann@example.org>", "Ann Lee <ann@example.org>"},
    {"LeadingBlankKept", " Ann <ann@example.org>", " Ann <ann@example.org>"},
    {"CommaQuoted", "Lee, Ann <ann@example.org>", "\"Lee, Ann\" <ann@example.org>"},
    {"DotQuoted", "J. Doe <j@example.org>", "\"J. Doe\" <j@example.org>"},
    {"ParenthesesQuoted", "Ops (night) <o@example.org>", "\"Ops (night)\" <o@example.org>"},
    {"NameThatIsAnAddress", "ann@example.org <ann@example.org>", "\"ann@example.org\" <ann@example.org>"},
    {"QuoteAndBackslashEscaped", "Say \\ hi\" <s@example.org>", "\"Say \\\\ hi\\\"\" <s@example.org>"},
    {"CallerQuotedStaysQuoted", "\"Lee, Ann\" <ann@example.org>", "\"Lee, Ann\" <ann@example.org>"},
    {"CallerQuotedWithoutSpecialsUnquoted", "\"Ann\" <ann@example.org>", "Ann <ann@example.org>"},
    {"CallerEscapesKept", "\"A \\\"B\\\" C\" <a@example.org>", "\"A \\\"B\\\" C\" <a@example.org>"},
    // Encoded words carry the name's text, not the caller's quote marks.
    {"EncodedWithoutQuotes", "\"Zoë, Ops\" <z@example.org>", "=?UTF-8?B?Wm/DqywgT3Bz?= <z@example.org>"},
    {"EncodedPlain", "Zoë <z@example.org>", "=?UTF-8?B?Wm/Dqw==?= <z@example.org>"},
    {"ControlCharacterEncoded", "A\x01" "B <a@example.org>", "=?UTF-8?B?QQFC?= <a@example.org>"},
    {"FoldsBeforeTheAddress", std::string(60, 'n') + " <" + std::string(20, 'a') + "@example.org>",
     std::string(60, 'n') + "\r\n <" + std::string(20, 'a') + "@example.org>"},
    {"RunTooLongIsEncoded", kLongRun + " <a@example.org>",
     "=?UTF-8?B?" + kNnn + "?=\r\n =?UTF-8?B?" + kNnn + "?=\r\n <a@example.org>"},
    {"NonAsciiAddressStays", "Zoë <zoë@example.org>", "Zoë <zoë@example.org>"},
    // Items that are no mailbox fold at inner blanks only, with room for a
    // list's comma, and lose their trailing blanks.
    {"OtherItemFolds", "note " + std::string(50, 'w') + " " + std::string(22, 'v') + "@example.org  ",
     "note " + std::string(50, 'w') + "\r\n " + std::string(22, 'v') + "@example.org"},
    {"NeverBeforeTheFirstWord", " " + std::string(80, 'w') + "@example.org", " " + std::string(80, 'w') + "@example.org"},
    {"BlankInsideTheBracketsIsNoAddress", "Ann <a b@example.org>", "Ann <a b@example.org>"},
};

class MailboxTest : public testing::TestWithParam<Case> {};

TEST_P(MailboxTest, HeaderForm) {
  const Case& c = GetParam();
  std::string got = mail::HeaderMailbox(c.item, 4);
  EXPECT_EQ(got, c.header);
  // Every line within 78 after "To: ", but one run that nothing can fold.
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = got.find("\r\n", start);
    std::string_view line = std::string_view(got).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.substr(1).find(' ') != std::string_view::npos) {
      EXPECT_LE(line.size() + (start == 0 ? 4 : 0), 78u) << got;
    }
    if (nl == std::string::npos) break;
    start = nl + 2;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MailboxTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Mailbox, EnvelopeAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"ann@example.org", "ann@example.org"},
      {"  ann@example.org\t", "ann@example.org"},
      {"Ann <ann@example.org>", "ann@example.org"},
      {" \"Lee, <Ann>\" <ann@example.org> ", "ann@example.org"},
      {"<ann@example.org>", "ann@example.org"},
  };
  for (const auto& [item, want] : cases) EXPECT_EQ(mail::EnvelopeAddress(item), want) << item;
}

TEST(Mailbox, FaultsOfEightBitItems) {
  const std::pair<std::string, const char*> cases[] = {
      {"ann@example.org", nullptr},
      {"Zoë <zoe@example.org>", nullptr},
      {"\"Zoë, Ops\" <zoe@example.org>", nullptr},
      // A non-ASCII address is SMTPUTF8's to carry, or the session's to refuse.
      {"zoë@example.org", nullptr},
      {"Zoe <zoe@exämple.org>", nullptr},
      {"Zoë zoe@example.org", nullptr},
      {"Zoë <z@x> <a b@example.org>", "non-ASCII text outside a display name"},
  };
  for (const auto& [item, fault] : cases) {
    const char* got = mail::MailboxFault(item);
    EXPECT_EQ(got == nullptr ? std::string("none") : std::string(got), fault == nullptr ? "none" : fault) << item;
  }
}

TEST(Mailbox, DisplayNameForms) {
  struct Case {
    std::string name;
    std::string out;
    bool words;
  };
  const Case cases[] = {
      {"Notifier", "Notifier", false},
      {"Acme, Inc.", "\"Acme, Inc.\"", false},
      {"Grüße", "=?UTF-8?B?R3LDvMOfZQ==?=", true},
      {"=?x?=", "=?UTF-8?B?PT94Pz0=?=", true},
  };
  for (const Case& c : cases) {
    std::string out;
    std::size_t column = 5;
    EXPECT_EQ(mail::AppendDisplayName(out, column, c.name), c.words) << c.name;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(column, 5 + c.out.size());
  }
}

}  // namespace
