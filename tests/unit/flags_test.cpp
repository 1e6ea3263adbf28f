/*
 * Checks option parsing from the declaration of a FlagSet to its outcome, along with ParseInt64
 * and Quote, whose wording and escapes also show in its error messages. Declaring an option
 * returns a pointer; Parse writes the value there and reports an error text, a help request and
 * the arguments left over. The parse tables build a new ServiceFlags for each row, because a value
 * written by one parse would still be there for the next. Expected texts are compared whole, so a
 * change of wording or spacing fails here.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/flags/number.h"
#include "platform/flags/quote.h"

namespace {

using platform::flags::FlagSet;

// The int line shows no default because its default is 0, while the string's default is quoted.
// Each option takes two lines: name and type, then four spaces and a tab before the help text.
constexpr char kUsage[] =
    "Usage of ./mailnotify:\n"
    "  -c string\n"
    "    \tconfig file (default \"conf/default.json\")\n"
    "  -p int\n"
    "    \thttp port\n";

// The service's own option set: -p declared first shows that usage is
// ordered by name, not by declaration.
struct ServiceFlags {
  // Has to stay the first member: members are initialised in declaration order, and the two
  // pointers below come from calls on this set.
  FlagSet set{"./mailnotify"};
  std::int64_t* port = set.Int64("p", 0, "http port");
  std::string* config = set.String("c", "conf/default.json", "config file");
};

TEST(FlagsTest, UsageText) {
  ServiceFlags flags;
  EXPECT_EQ(flags.set.Usage(), kUsage);
}

// A zero or empty default counts as nothing to show, so z and e print their help text alone, while
// -5 is shown.
TEST(FlagsTest, UsageShowsNonZeroDefaultsOnly) {
  FlagSet set("prog");
  set.Int64("n", -5, "count");
  set.Int64("z", 0, "zero");
  set.String("e", "", "empty");
  // The line break in the help text is followed by the same indent again, and the quote inside the
  // default comes out escaped.
  set.String("q", "a\"b", "two\nlines");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -e string\n    \tempty\n"
            "  -n int\n    \tcount (default -5)\n"
            "  -q string\n    \ttwo\n    \tlines (default \"a\\\"b\")\n"
            "  -z int\n    \tzero\n");
}

// Each row must parse without an error or a help request. Options end at the first argument that
// is not one: x and a lone - stop parsing and stay in rest, while -- stops it and is dropped, so
// -- -- leaves one --.
TEST(FlagsTest, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "conf/default.json", 0, {}},
      {{"-c", "a.json", "-p", "8080"}, "a.json", 8080, {}},
      {{"--c", "a.json", "--p", "9"}, "a.json", 9, {}},
      {{"-c=a.json", "--p=9"}, "a.json", 9, {}},
      {{"-c="}, "", 0, {}},
      {{"-c", ""}, "", 0, {}},
      {{"-c=x=y"}, "x=y", 0, {}},
      {{"-c", "-p", "8080"}, "-p", 0, {"8080"}},    // the next argument is the value, whatever it holds
      {{"-p", "-3"}, "conf/default.json", -3, {}},
      {{"-p", "1", "-p", "2", "-c", "a", "-c", "b"}, "b", 2, {}},  // last value wins
      {{"x", "-c", "a.json"}, "conf/default.json", 0, {"x", "-c", "a.json"}},
      {{"-p", "1", "-", "-c", "a"}, "conf/default.json", 1, {"-", "-c", "a"}},
      {{"-p", "1", "--", "-c", "a"}, "conf/default.json", 1, {"-c", "a"}},
      {{"--", "--"}, "conf/default.json", 0, {"--"}},
      {{"-c", "a", "stop", "-x"}, "a", 0, {"stop", "-x"}},  // -x is never looked at
  };
  for (const Case& c : cases) {
    ServiceFlags flags;
    auto outcome = flags.set.Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(outcome.error, "");
    EXPECT_FALSE(outcome.help);
    EXPECT_EQ(*flags.config, c.config);
    EXPECT_EQ(*flags.port, c.port);
    EXPECT_EQ(outcome.rest, c.rest);
  }
}

// Syntax errors echo the argument as typed, but the other messages name the option with one dash,
// so --verbose=1 is reported as -verbose. Names are case-sensitive: -C is not -c. A rejected value
// is quoted with escapes, so a trailing blank or a tab can be seen. An integer one past either end
// of the 64-bit range gets a text of its own.
TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"---c", "x"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-C", "a"}, "flag provided but not defined: -C"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-c", "a", "--p"}, "flag needs an argument: -p"},
      {{"-p="}, "invalid value \"\" for flag -p: parse error"},
      {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p", "8080 "}, "invalid value \"8080 \" for flag -p: parse error"},
      {{"-p=\"q\\\"\t\x01"}, "invalid value \"\\\"q\\\\\\\"\\t\\x01\" for flag -p: parse error"},
      {{"-p", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -p: value out of range"},
      {{"-p", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -p: value out of range"},
      // The first error ends parsing: the later option is not looked at.
      {{"-x", "-c"}, "flag provided but not defined: -x"},
      {{"-p", "z", "-y"}, "invalid value \"z\" for flag -p: parse error"},
  };
  for (const Case& c : cases) {
    ServiceFlags flags;
    auto outcome = flags.set.Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.help);
  }
}

// With neither h nor help declared, both ask for help, with one dash or two and whatever follows
// the equals sign. In the last row -c takes a, then -h ends parsing, so the undeclared -x raises
// no error.
TEST(FlagsTest, Help) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--help="}, {"-c", "a", "-h", "-x"},
  };
  for (const auto& args : cases) {
    ServiceFlags flags;
    auto outcome = flags.set.Parse(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_TRUE(outcome.help);
    EXPECT_EQ(outcome.error, "");
  }
  // After a non-option, -h is just an ignored argument.
  ServiceFlags flags;
  EXPECT_FALSE(flags.set.Parse({"x", "-h"}).help);
}

TEST(FlagsTest, DeclaredHelpIsAnOrdinaryOption) {
  FlagSet set("prog");
  // The declaration takes the name over, so -h now consumes the next argument like any string
  // option.
  std::string* h = set.String("h", "", "host");
  auto outcome = set.Parse({"-h", "example"});
  EXPECT_FALSE(outcome.help);
  EXPECT_EQ(*h, "example");
}

// The prefix picks the base, and a bare leading zero means octal: 017 is 1*8+7 = 15, and 08 fails.
// A single underscore may stand between digits or between prefix and digits, so 0x_50 parses and
// 1__0 does not. The negative range reaches one further than the positive: -0x8000000000000000
// fits, the same text without its sign does not.
TEST(NumberTest, Notations) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::string error;  // empty: parses to `want`
    std::int64_t want = 0;
  } cases[] = {
      {"0", "", 0},
      {"8080", "", 8080},
      {"+8080", "", 8080},
      {"-8080", "", -8080},
      {"-0", "", 0},
      {"0x50", "", 80},
      {"0X1f", "", 31},
      {"-0x10", "", -16},
      {"0o17", "", 15},
      {"0O17", "", 15},
      {"017", "", 15},
      {"00", "", 0},
      {"0b101", "", 5},
      {"0B11", "", 3},
      {"1_000", "", 1000},
      {"1_0_0", "", 100},
      {"0x_50", "", 80},
      {"0_17", "", 15},
      {"0b_1_0", "", 2},
      {"9223372036854775807", "", kMax},
      {"-9223372036854775808", "", kMin},
      {"0x7fffffffffffffff", "", kMax},
      {"-0x8000000000000000", "", kMin},
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {" 1", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"0x_", "parse error"},
      {"0xg", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"abc", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"-_1", "parse error"},
      {"0__1", "parse error"},
      {"0x__1", "parse error"},
      {"0_x1", "parse error"},
      {"1_a", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"0b" + std::string(64, '1'), "value out of range"},
      // Overflow seen before a bad character wins; a bad character or bad
      // underscores seen while the magnitude still fits 64 unsigned bits win.
      {"99999999999999999999x", "value out of range"},
      {"9223372036854775808x", "parse error"},
      {"9223372036854775808_", "parse error"},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so finding it afterwards shows that a failed parse wrote nothing.
    std::int64_t got = 12345;
    platform::Error error = platform::flags::ParseInt64(c.text, got);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(error.failed(), !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got, 12345) << "a failed parse must leave the value alone";
    }
  }
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\u3000\ufeff", R"("\u2028\u3000\ufeff")"},
      {"\U000E0001\U0010FFFD", R"("\U000e0001\U0010fffd")"},
      {"\xff", R"("\xff")"},
      {"\xe3\x80", R"("\xe3\x80")"},            // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate half
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself prints
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::flags::Quote(c.text), c.want) << c.want;
  }
}

}  // namespace
