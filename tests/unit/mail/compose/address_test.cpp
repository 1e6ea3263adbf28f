/*
 * Checks which texts verifyMailAddress accepts, mostly through one table: a row of kCases becomes
 * one run of the parameterised test, which compares the returned bool with the row's expectation.
 * The rows show that a valid stretch somewhere in the text is enough, and that the characters next
 * to its @ must be ASCII word characters. A separate test feeds it very long texts.
 */
#include "api/v1/mail/compose/address.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace mail {
namespace {

struct AddressCase {
  const char* name;
  std::string address;
  bool passes;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, Verify) {
  EXPECT_EQ(verifyMailAddress(GetParam().address), GetParam().passes) << GetParam().address;
}

const AddressCase kCases[] = {
    {"Plain", "alice@example.com", true},
    {"Digits and underscore", "a_1@b2.c3", true},
    {"Subdomains", "bob@mail.example.co.uk", true},
    {"Plus separator", "bob+tag@example.com", true},
    {"Dash and dot separators", "first.last-x@my-host.example.com", true},
    {"Dash in top-level part", "a@b.c-d", true},
    {"Upper case", "ALICE@EXAMPLE.COM", true},
    {"Display name and angle brackets", "Alice Smith <alice@example.com>", true},
    {"Quoted display name", "\"Smith, Alice\" <alice@example.com>", true},
    {"Blank before", " alice@example.com", true},
    {"Blanks around", "  alice@example.com  ", true},
    {"Trailing dot after a valid address", "alice@example.com.", true},
    {"Text after the address", "alice@example.com;bob", true},
    {"Accent earlier, ASCII right before @", "jos\xC3\xA9x@example.com", true},
    {"Accent right before @", "jos\xC3\xA9@example.com", false},
    {"Accent right after @", "alice@\xC3\xA9xample.com", false},
    {"Accent as the only top-level letter", "alice@example.\xC3\xA9", false},
    {"Greek letters are not word characters", "\xCE\xB1\xCE\xB2@\xCE\xB3\xCE\xB4.\xCE\xB5", false},
    {"Cyrillic domain", "bob@\xD0\xBF\xD1\x80\xD0\xB8.\xD1\x80\xD1\x84", false},
    {"Fullwidth digit before @", "\xEF\xBC\x91@example.com", false},
    {"Invalid UTF-8 byte before @", "\xFF@example.com", false},
    {"Latin-1 byte before @", "\xE9@example.com", false},
    {"No dot after @", "alice@localhost", false},
    {"Nothing before @", "@example.com", false},
    {"Nothing after @", "alice@", false},
    {"No @", "alice.example.com", false},
    {"Dot right after @", "alice@.example.com", false},
    {"Trailing dot only", "alice@example.", false},
    {"Two dots in a row after @", "alice@example..com", false},
    {"Blank inside the domain", "alice@exa mple.com", false},
    {"Empty", "", false},
    {"Blank", " ", false},
    {"Only brackets", "[]", false},
    {"Separator right before @", "alice.@example.com", false},
    {"Two @, second stretch valid", "x@y@example.com", true},
};

INSTANTIATE_TEST_SUITE_P(Table, AddressTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                           std::string name;
                           // gtest takes only letters, digits and underscores in a test name, so
                           // other characters are dropped: "Two @, second stretch valid" becomes
                           // "Twosecondstretchvalid". Names in the table must still differ after
                           // that.
                           for (char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// Long elements made of the repeated groups: one that fails only at its
// very end and one whose valid stretch stands in the middle of blanks.
TEST(AddressLongTest, RepeatedGroups) {
  std::string groups;
  for (int i = 0; i < 50000; ++i) groups += "a.";
  // The dot right before the @ spoils 100000 characters of otherwise matching groups; the next
  // check puts an "a" there and passes.
  EXPECT_FALSE(verifyMailAddress(groups + "@" + groups));
  EXPECT_TRUE(verifyMailAddress(groups + "a@" + groups + "a"));
  EXPECT_TRUE(verifyMailAddress(std::string(50000, ' ') + "a@b.c" + std::string(50000, ' ')));
}

}  // namespace
}  // namespace mail
