/*
 * Pins down how JSON text is decoded into C++ structs and encoded back, by comparing exact values
 * and exact error texts. Small structs each get a Record specialization that ties JSON keys to
 * member pointers, and Decode and Encode work from those tables. Many tests are a table of cases
 * run in a loop, with a fresh target for each case and DecodeText turning the returned error into
 * a string. The specializations must stand outside the unnamed namespace and ahead of the first
 * Decode or Encode that needs them, which is why that namespace is closed and opened again. No
 * test changes state that another one reads.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace {

// The defaulted comparison is what lets EXPECT_EQ compare optionals and vectors of this type
// directly.
struct Leaf {
  std::string Name;
  bool On = false;
  bool operator==(const Leaf&) const = default;
};

// Holds one member for each shape the reader must bind: string, bool, record in place, optional
// record, and lists of records, optional records, strings and string lists. It has no operator==,
// so tests compare single members or the encoded text.
struct Tree {
  std::string Title;
  std::optional<Leaf> Opt;
  Leaf Plain;
  std::vector<Leaf> Leaves;
  std::vector<std::optional<Leaf>> Maybe;
  std::vector<std::string> Tags;
  bool Flag = false;
  std::vector<std::vector<std::string>> Grid;
};

// Keys chosen to exercise case folding: two keys equal under folding, and
// keys holding k and s.
struct Folded {
  std::string Mask;
  // Bound to the key "MASK". Mask is bound to "mask" and listed first, so a key such as "Mask",
  // identical to neither, goes to Mask.
  std::string Upper;
  std::string Key;
};

struct Counts {
  // Both defaults are 7 rather than 0, so a field left alone can be told from one that was decoded
  // as 0.
  std::uint32_t Small = 7;
  std::uint64_t Large = 7;
};

// Its list may be given in JSON as one bare object or as an array of them; both end up in
// Leaves.items.
struct Either {
  platform::json::OneOrMany<Leaf> Leaves;
};

struct Labels {
  platform::json::StringPairs Map;
  // Comes after the map in the test texts, so its value shows whether decoding went on correctly
  // once the map was done or refused.
  std::string After;
};

}  // namespace

// The names here are part of the expected results: kName and the key make up "Leaf.on" in error
// texts, and both are handed to the on_field callback.
template <>
struct platform::json::Record<Leaf> {
  static constexpr std::string_view kName = "Leaf";
  static constexpr auto kFields =
      std::make_tuple(platform::json::Field("name", &Leaf::Name), platform::json::Field("on", &Leaf::On));
};

template <>
struct platform::json::Record<Tree> {
  static constexpr std::string_view kName = "Tree";
  // Encode writes the fields in this order, so adding, renaming or moving one also changes the
  // texts expected by EncodeRecords.
  static constexpr auto kFields = std::make_tuple(
      platform::json::Field("title", &Tree::Title), platform::json::Field("opt", &Tree::Opt),
      platform::json::Field("plain", &Tree::Plain), platform::json::Field("leaves", &Tree::Leaves),
      platform::json::Field("maybe", &Tree::Maybe), platform::json::Field("tags", &Tree::Tags),
      platform::json::Field("flag", &Tree::Flag), platform::json::Field("grid", &Tree::Grid));
};

template <>
struct platform::json::Record<Folded> {
  static constexpr std::string_view kName = "Folded";
  // "mask" must stay ahead of "MASK": the folding test expects the first entry to win when a key
  // equals neither exactly.
  static constexpr auto kFields = std::make_tuple(platform::json::Field("mask", &Folded::Mask),
                                                  platform::json::Field("MASK", &Folded::Upper),
                                                  platform::json::Field("key", &Folded::Key));
};

template <>
struct platform::json::Record<Labels> {
  static constexpr std::string_view kName = "Labels";
  // The order is visible in the output: the expected text has "map" before "after".
  static constexpr auto kFields = std::make_tuple(platform::json::Field("map", &Labels::Map),
                                                  platform::json::Field("after", &Labels::After));
};

template <>
struct platform::json::Record<Counts> {
  static constexpr std::string_view kName = "Counts";
  static constexpr auto kFields = std::make_tuple(platform::json::Field("small", &Counts::Small),
                                                  platform::json::Field("large", &Counts::Large));
};

template <>
struct platform::json::Record<Either> {
  static constexpr std::string_view kName = "Either";
  // In errors the field's type reads "[]Leaf", the same as for a plain vector of Leaf, although a
  // single object is accepted too.
  static constexpr auto kFields = std::make_tuple(platform::json::Field("leaves", &Either::Leaves));
};

namespace {

using platform::json::Decode;
using platform::json::Encode;

// The decode error's text, or "" on success.
template <typename T>
std::string DecodeText(std::string_view text, T& out) {
  platform::Error error = Decode(text, out);
  return error.ok() ? "" : error.text();
}

// Reserving the full size first avoids repeated regrowth; the largest use, 500000 copies of a
// six-byte piece, makes 3000000 bytes. A count of 0 gives an empty string.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Expected wherever the text stops before its value is complete, as opposed to holding a wrong
// character. The depth test needs it as well.
const std::string kEnd = "unexpected end of JSON input";

// Syntax errors must win over kind errors: "[1 2]" is reported for its '2', though an array could
// not fill a Tree anyway. A number ends as soon as the grammar allows no more of it, so in "[01]"
// the 0 is complete and the 1 is a stray character after an array element, while in "01" it
// follows the top-level value.
TEST(JsonSyntax, ErrorTexts) {
  struct Case {
    // The whole message is compared. A bad byte of 0x80 or more is shown as the code point of the
    // same value, encoded in UTF-8: a text starting with 0xC2 0xA0 fails at 0xC2, which appears as
    // U+00C2, the bytes 0xC3 0x82.
    std::string text, want;
  } cases[] = {
      // The text ends inside or before the value.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"{", kEnd},
      {"[", kEnd},
      {"{\"title\"", kEnd},
      {"{\"title\":", kEnd},
      {"{\"title\":\"a\"", kEnd},
      {"{\"title\":\"a\",", kEnd},
      {"[1,", kEnd},
      {"[[]", kEnd},
      {"\"abc", kEnd},
      {"\"\\", kEnd},
      {"\"\\u12", kEnd},
      {"tru", kEnd},
      {"nul", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e", kEnd},
      {"1e+", kEnd},
      // Each context.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"[.5]", "invalid character '.' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\"\r\"", "invalid character '\\r' in string literal"},
      {"\"0123456789\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"1E-}", "invalid character '}' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"truee", "invalid character 'e' after top-level value"},
      // Only space, tab, line feed and carriage return are white space.
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"{}\f", "invalid character '\\f' after top-level value"},
      {"{\v}", "invalid character '\\v' looking for beginning of object key string"},
      {"[1\f]", "invalid character '\\f' after array element"},
      {"\xC2\xA0{}", "invalid character '\xC3\x82' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Tree tree;
    EXPECT_EQ(DecodeText(c.text, tree), c.want) << c.text;
  }
}

// Covers grammar alone. Several of these texts, such as "[]" or "0", cannot fill a Tree, so a kind
// error counts as a pass and only a syntax error fails.
TEST(JsonSyntax, ValidTexts) {
  // Being C strings, the cases end at their first zero byte, so a text holding one could not be
  // listed here. The last case shows that DEL and bytes that are not valid UTF-8 are no syntax
  // errors inside a string.
  const char* cases[] = {
      "{}", " \t\r\n{ \t\r\n} \t\r\n", "null", "[]", "[[],{}]", "0", "-0", "-0.0E-2", "1.5e+3",
      "123456789", "\"\"", "true", "false", "{\"a\":[1,2.5,-3e9,true,false,null,\"x\",{}]}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00Af\"", "\"\x7F\xFF\xC0\"",
  };
  for (const char* text : cases) {
    Tree tree;
    std::string error = DecodeText(text, tree);
    EXPECT_TRUE(error.empty() || error.starts_with("json: cannot unmarshal")) << text << ": " << error;
  }
}

// The offending byte as the error shows it; the text is "null" and that byte,
// so every byte but white space fails after the top-level value.
TEST(JsonSyntax, QuotesTheCharacter) {
  struct Case {
    // Unsigned, so that bytes from 0x80 up keep their value when printed as int in a failure
    // message.
    unsigned char byte;
    std::string shown;
  } cases[] = {
      {'x', "'x'"},         {'\'', "'\\''"},      {'"', "'\"'"},        {'\\', "'\\\\'"},
      {'~', "'~'"},         {0x00, "'\\x00'"},    {0x01, "'\\x01'"},    {0x07, "'\\a'"},
      {0x08, "'\\b'"},      {0x0B, "'\\v'"},      {0x0C, "'\\f'"},      {0x1B, "'\\x1b'"},
      {0x1F, "'\\x1f'"},    {0x7F, "'\\x7f'"},    {0x80, "'\\u0080'"},  {0x9F, "'\\u009f'"},
      {0xA0, "'\\u00a0'"},  {0xAD, "'\\u00ad'"},  {0xA1, "'\xC2\xA1'"}, {0xE9, "'\xC3\xA9'"},
      {0xEF, "'\xC3\xAF'"}, {0xFF, "'\xC3\xBF'"},
  };
  for (const Case& c : cases) {
    std::string text = "null";
    // Appending to a std::string keeps a zero byte as part of the text, so for 0x00 the reader
    // gets five bytes and must complain about the fifth.
    text += static_cast<char>(c.byte);
    Tree tree;
    EXPECT_EQ(DecodeText(text, tree), "invalid character " + c.shown + " after top-level value")
        << int{c.byte};
  }
}

// The limit is 10000 open arrays and objects counted together: 5000 pairs of "[{" just fit, and
// one level more fails. The cases with up to a million opening brackets also show that the check
// itself copes with such nesting.
TEST(JsonSyntax, DepthLimit) {
  // A text within the limit passes the syntax check and only then fails because an array cannot
  // fill a Tree. The nested objects give no error, since their key "a" is simply unknown.
  const std::string array_kind = "json: cannot unmarshal array into value of type Tree";
  struct Case {
    std::string text, want;
  } cases[] = {
      {Repeat("[", 10000) + Repeat("]", 10000), array_kind},
      {Repeat("[", 10001) + Repeat("]", 10001), "exceeded max depth"},
      {Repeat("{\"a\":", 10000) + "1" + Repeat("}", 10000), ""},
      {Repeat("{\"a\":", 10001) + "1" + Repeat("}", 10001), "exceeded max depth"},
      {Repeat("[{\"a\":", 5000) + "1" + Repeat("}]", 5000), array_kind},
      // Too deep wins over an error that comes later in the text.
      {Repeat("[", 10001) + "x", "exceeded max depth"},
      {Repeat("[", 1000000), "exceeded max depth"},
      {Repeat("{\"a\":[", 500000), "exceeded max depth"},
      {Repeat("[", 9999) + "x", "invalid character 'x' looking for beginning of value"},
      {Repeat("[", 10000), kEnd},
  };
  for (const Case& c : cases) {
    Tree tree;
    // Prints only the first 20 bytes and the size, because a case can be millions of bytes long.
    EXPECT_EQ(DecodeText(c.text, tree), c.want) << c.text.substr(0, 20) << "... (" << c.text.size() << " bytes)";
  }
}

// Values deeper than any record are skipped without recursing, whether their
// key is unknown or their kind is wrong.
TEST(JsonSyntax, DeepValuesAreSkipped) {
  // 9990 levels leave room for the wrapping below: in the grid case the outer object, two arrays
  // and the innermost object bring the depth to 9994, still under 10000. The "title" at the core
  // must not be taken for the Tree's own.
  std::string deep = Repeat("[", 9990) + "{\"title\":\"no\"}" + Repeat("]", 9990);
  Tree tree;
  EXPECT_EQ(DecodeText("{\"unknown\":" + deep + ",\"title\":\"yes\"}", tree), "");
  EXPECT_EQ(tree.Title, "yes");
  Tree wrong;
  EXPECT_EQ(DecodeText("{\"title\":" + deep + "}", wrong),
            "json: cannot unmarshal array into field Tree.title of type string");
  // The deep array stands where a string of the first row is due. The error names that element
  // type, and the second row must still be decoded.
  Tree grid;
  EXPECT_EQ(DecodeText("{\"grid\":[[" + deep + "],[\"a\"]]}", grid),
            "json: cannot unmarshal array into field Tree.grid of type string");
  // Must stop the test on failure, since the next line indexes the second row.
  ASSERT_EQ(grid.Grid.size(), 2u);
  EXPECT_EQ(grid.Grid[1], std::vector<std::string>{"a"});
}

// The whole text has to pass the syntax check before a field is written. The object here is
// complete and valid, yet the stray 'x' behind it must keep both of its values out of the tree.
TEST(JsonSyntax, SyntaxErrorDecodesNothing) {
  Tree tree;
  tree.Title = "before";
  EXPECT_EQ(DecodeText("{\"title\":\"after\",\"flag\":true} x", tree),
            "invalid character 'x' after top-level value");
  EXPECT_EQ(tree.Title, "before");
  EXPECT_FALSE(tree.Flag);
}

// Takes a complete JSON string literal, quotes included, and decodes it as the title of a Tree. A
// decode error marks the running test as failed but does not stop it; the title is returned either
// way.
std::string DecodedTitle(const std::string& literal) {
  Tree tree;
  std::string error = DecodeText("{\"title\":" + literal + "}", tree);
  EXPECT_EQ(error, "") << literal;
  return tree.Title;
}

// A high and a low surrogate escape in a row form one code point: d83d and de00 give 0x10000 +
// 0x3d * 0x400 + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD, and what follows
// is decoded on its own, so d83d d83d de00 gives U+FFFD and then U+1F600.
TEST(JsonStrings, EscapesAndSurrogates) {
  struct Case {
    // Raw strings hand the backslashes to the reader untouched. Where a hex escape is followed by
    // a letter or digit, the C++ literal is split in two, because the escape would otherwise take
    // in further hex digits.
    std::string literal, want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // Runs longer than a word around escapes.
      {R"("abcdefghijklmnop\nqrstuvwxyz0123456789\"ABCDEFGHIJ")",
       "abcdefghijklmnop\nqrstuvwxyz0123456789\"ABCDEFGHIJ"},
      {"\"0123456789\xC3\xA9" "0123456789\"", "0123456789\xC3\xA9" "0123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodedTitle(c.literal), c.want) << c.literal;
}

// Each byte that is not part of a valid sequence is replaced separately: the cut-off pair 0xE2
// 0x82 gives two replacement characters, not one. Decoding resumes at the very next byte, so the
// digits after a broken sequence survive.
TEST(JsonStrings, InvalidUtf8BecomesReplacement) {
  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    // The bytes between the quotes; the loop adds the quotes, so a sequence at the end of raw is
    // cut short by the closing one.
    std::string raw, want;
  } cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\x80" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                          // overlong
      {"\xE0\x80\xAF", r + r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},                  // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xF5\x80\x80\x80", r + r + r + r},
      {"\xE2\x82", r + r},                          // cut short by the quote
      {"\xE2\x82" "a", r + r + "a"},
      {"\xF0\x9F\x98" "0123456789", r + r + r + "0123456789"},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodedTitle("\"" + c.raw + "\""), c.want) << c.raw;
  }
}

// An identical key is preferred, then the first field equal under folding. Folding also maps
// U+017F to s and U+212A to k, so these match although they take more bytes than the ASCII letter.
// The whole key has to match: "mas" and "masks" are unknown, and unknown keys are no error.
TEST(JsonKeys, MatchingAndFolding) {
  struct Case {
    std::string text;
    Folded want;
  } cases[] = {
      {R"({"mask":"a"})", {"a", "", ""}},
      {R"({"MASK":"a"})", {"", "a", ""}},           // identical beats folded
      {R"({"Mask":"a"})", {"a", "", ""}},           // first folded match
      {R"({"mASK":"a"})", {"a", "", ""}},
      {"{\"ma\xC5\xBFk\":\"a\"}", {"a", "", ""}},  // long s
      {"{\"MA\xC5\xBFK\":\"a\"}", {"a", "", ""}},
      {"{\"\xE2\x84\xAA" "ey\":\"a\"}", {"", "", "a"}},  // Kelvin sign
      {"{\"\xE2\x84\xAA\":\"a\"}", {"", "", ""}},
      {R"({"KEY":"a"})", {"", "", "a"}},
      {R"({"m\u0061sk":"a"})", {"a", "", ""}},      // escapes resolved first
      {R"({"M\u0041SK":"a"})", {"", "a", ""}},
      {R"({"ma\u017fk":"a"})", {"a", "", ""}},
      {R"({"\u212Aey":"a"})", {"", "", "a"}},
      {R"({"masks":"a","mas":"b","ke":"c","keyy":"d"})", {"", "", ""}},
      {"{\"m\xC3\xA1sk\":\"a\"}", {"", "", ""}},
      {R"({"key":"a","KEY":"b","kEy":"c"})", {"", "", "c"}},  // the later wins
  };
  for (const Case& c : cases) {
    Folded got;
    EXPECT_EQ(DecodeText(c.text, got), "") << c.text;
    // Folded has no operator==, so tuples of references compare it member by member.
    EXPECT_EQ((std::tie(got.Mask, got.Upper, got.Key)), (std::tie(c.want.Mask, c.want.Upper, c.want.Key)))
        << c.text;
  }
}

// The skipped parts hold traps: a nested "title" that must not reach the Tree, and the string
// "\"}", whose escaped quote and brace must not end the skipping early. "TITLE2" shows that a
// known key as a mere prefix does not match.
TEST(JsonKeys, UnknownKeysSkippedAtEveryDepth) {
  Tree tree;
  ASSERT_EQ(DecodeText(R"({"x":{"title":"no","y":[1,{"title":"no"}]},"title":"t",)"
                       R"("opt":{"zz":[{}],"name":"n","q":"\"}"},"leaves":[{"q":null,"name":"a","r":-1.5e3}],)"
                       R"("TITLE2":true})",
                       tree),
            "");
  EXPECT_EQ(tree.Title, "t");
  EXPECT_EQ(tree.Opt, (Leaf{"n", false}));
  EXPECT_EQ(tree.Leaves, (std::vector<Leaf>{{"a", false}}));
}

// Null has two meanings here. It leaves a string, bool or in-place record as it was, but empties
// an optional or a list. A null for the whole text changes nothing.
TEST(JsonBinding, NullAndPresence) {
  // Fills each member but Grid with a value other than its default, so that both clearing and
  // leaving alone can be seen.
  auto filled = [] {
    Tree tree;
    tree.Title = "old";
    tree.Opt = Leaf{"old", true};
    tree.Plain = Leaf{"old", true};
    tree.Leaves = {Leaf{"old", true}};
    tree.Maybe = {Leaf{"old", true}};
    tree.Tags = {"old"};
    tree.Flag = true;
    return tree;
  };
  Tree tree = filled();
  ASSERT_EQ(DecodeText("null", tree), "");
  EXPECT_EQ(tree.Title, "old");
  EXPECT_EQ(tree.Leaves.size(), 1u);

  tree = filled();
  ASSERT_EQ(DecodeText(R"({"title":null,"flag":null,"plain":null,"opt":null,"leaves":null,"maybe":null,"tags":null})",
                       tree),
            "");
  EXPECT_EQ(tree.Title, "old");
  EXPECT_TRUE(tree.Flag);
  EXPECT_EQ(tree.Plain, (Leaf{"old", true}));
  EXPECT_EQ(tree.Opt, std::nullopt);
  EXPECT_TRUE(tree.Leaves.empty());
  EXPECT_TRUE(tree.Maybe.empty());
  EXPECT_TRUE(tree.Tags.empty());

  tree = filled();
  ASSERT_EQ(DecodeText(R"({"opt":{"on":false},"plain":{"on":false},"flag":false,)"
                       R"("leaves":[null,{"name":"b"}],"maybe":[null,{}],"tags":[null,"x"]})",
                       tree),
            "");
  EXPECT_EQ(tree.Opt, (Leaf{"", false}));     // a fresh record
  EXPECT_EQ(tree.Plain, (Leaf{"old", false}));  // decoded into the one there
  EXPECT_FALSE(tree.Flag);
  // A null element still takes its place: it is a default Leaf here, an empty optional in Maybe
  // and an empty string in Tags.
  EXPECT_EQ(tree.Leaves, (std::vector<Leaf>{{}, {"b", false}}));
  EXPECT_EQ(tree.Maybe, (std::vector<std::optional<Leaf>>{std::nullopt, Leaf{}}));
  EXPECT_EQ(tree.Tags, (std::vector<std::string>{"", "x"}));

  // Repeated keys are applied in the order of the text, so the later value stands. The second
  // "leaves" replaces the first list instead of adding to it, and the later null clears the
  // optional again.
  tree = Tree{};
  ASSERT_EQ(DecodeText(R"({"title":"a","leaves":[{"name":"x"}],"title":"b","leaves":[],"opt":{},"opt":null})", tree), "");
  EXPECT_EQ(tree.Title, "b");
  EXPECT_TRUE(tree.Leaves.empty());
  EXPECT_EQ(tree.Opt, std::nullopt);
}

// For a list element the error names the list's field but the element's type: a string inside
// "leaves" is reported as Tree.leaves of type Leaf. Inside a nested record that record's own name
// is used, as in Leaf.name. The key is spelled as in the field table, so "TITLE" is reported as
// title, and an optional goes by the type it holds.
TEST(JsonBinding, KindErrors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"title":1})", "json: cannot unmarshal number into field Tree.title of type string"},
      {R"({"title":-0.5e1})", "json: cannot unmarshal number into field Tree.title of type string"},
      {R"({"title":true})", "json: cannot unmarshal bool into field Tree.title of type string"},
      {R"({"title":[]})", "json: cannot unmarshal array into field Tree.title of type string"},
      {R"({"title":{}})", "json: cannot unmarshal object into field Tree.title of type string"},
      {R"({"TITLE":1})", "json: cannot unmarshal number into field Tree.title of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Tree.flag of type bool"},
      {R"({"flag":0})", "json: cannot unmarshal number into field Tree.flag of type bool"},
      {R"({"opt":"x"})", "json: cannot unmarshal string into field Tree.opt of type Leaf"},
      {R"({"plain":[]})", "json: cannot unmarshal array into field Tree.plain of type Leaf"},
      {R"({"leaves":{}})", "json: cannot unmarshal object into field Tree.leaves of type []Leaf"},
      {R"({"leaves":"x"})", "json: cannot unmarshal string into field Tree.leaves of type []Leaf"},
      {R"({"leaves":[{},"x"]})", "json: cannot unmarshal string into field Tree.leaves of type Leaf"},
      {R"({"maybe":[1]})", "json: cannot unmarshal number into field Tree.maybe of type Leaf"},
      {R"({"tags":[true]})", "json: cannot unmarshal bool into field Tree.tags of type string"},
      {R"({"grid":"x"})", "json: cannot unmarshal string into field Tree.grid of type [][]string"},
      {R"({"grid":[["a"],"b"]})", "json: cannot unmarshal string into field Tree.grid of type []string"},
      {R"({"opt":{"name":5}})", "json: cannot unmarshal number into field Leaf.name of type string"},
      {R"({"leaves":[{"on":"y"}]})", "json: cannot unmarshal string into field Leaf.on of type bool"},
      {"[]", "json: cannot unmarshal array into value of type Tree"},
      {"\"s\"", "json: cannot unmarshal string into value of type Tree"},
      {"12", "json: cannot unmarshal number into value of type Tree"},
      {"false", "json: cannot unmarshal bool into value of type Tree"},
      // The first one wins.
      {R"({"title":1,"flag":"x"})", "json: cannot unmarshal number into field Tree.title of type string"},
      {R"({"opt":{"on":1},"title":1})", "json: cannot unmarshal number into field Leaf.on of type bool"},
  };
  for (const Case& c : cases) {
    Tree tree;
    EXPECT_EQ(DecodeText(c.text, tree), c.want) << c.text;
  }
}

// Integers bind only as plain decimal digits that fit; anything else fails
// with the literal in the text and leaves the field as it was.
TEST(JsonBinding, UnsignedIntegers) {
  struct Case {
    std::string text, want;
    // The values expected after decoding, error or not; 7 means the field kept its default. In the
    // case with "small":2.0 the large field still becomes 3, so a refused number does not stop the
    // fields after it.
    std::uint32_t small;
    std::uint64_t large;
  } cases[] = {
      {R"({"small":0,"large":18446744073709551615})", "", 0, 18446744073709551615ULL},
      {R"({"SMALL":4294967295})", "", 4294967295U, 7},
      {R"({"small":null,"large":null})", "", 7, 7},
      {R"({"small":4294967296})", "json: cannot unmarshal number 4294967296 into field Counts.small of type uint32", 7, 7},
      {R"({"large":18446744073709551616})", "json: cannot unmarshal number 18446744073709551616 into field Counts.large of type uint64", 7, 7},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5 into field Counts.small of type uint32", 7, 7},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Counts.small of type uint32", 7, 7},
      {R"({"small":-0})", "json: cannot unmarshal number -0 into field Counts.small of type uint32", 7, 7},
      {R"({"small":1e3})", "json: cannot unmarshal number 1e3 into field Counts.small of type uint32", 7, 7},
      {R"({"small":2.0,"large":3})", "json: cannot unmarshal number 2.0 into field Counts.small of type uint32", 7, 3},
      {R"({"small":"8"})", "json: cannot unmarshal string into field Counts.small of type uint32", 7, 7},
      {R"({"large":true})", "json: cannot unmarshal bool into field Counts.large of type uint64", 7, 7},
      {"5", "json: cannot unmarshal number into value of type Counts", 7, 7},
  };
  for (const Case& c : cases) {
    Counts counts;
    EXPECT_EQ(DecodeText(c.text, counts), c.want) << c.text;
    EXPECT_EQ(counts.Small, c.small) << c.text;
    EXPECT_EQ(counts.Large, c.large) << c.text;
  }

  // Written as numbers, and read back the same.
  Counts written{4294967295U, 18446744073709551615ULL};
  // Uses the largest value of each type. A 64-bit integer of this size would be rounded if it
  // passed through a double on the way out or back.
  EXPECT_EQ(Encode(written), R"({"small":4294967295,"large":18446744073709551615})");
  Counts read;
  ASSERT_EQ(DecodeText(Encode(written), read), "");
  EXPECT_EQ(read.Small, written.Small);
  EXPECT_EQ(read.Large, written.Large);
}

// The text holds three kind errors, but only the first is reported. A refused element keeps its
// slot with a default value, so the ones after it stay at their index: "b" is still the third tag.
TEST(JsonBinding, DecodingGoesOnAfterKindError) {
  Tree tree;
  EXPECT_EQ(DecodeText(R"({"title":1,"flag":true,"leaves":[{"name":2},{"name":"ok"}],"tags":["a",{},"b"]})", tree),
            "json: cannot unmarshal number into field Tree.title of type string");
  EXPECT_TRUE(tree.Flag);
  EXPECT_EQ(tree.Leaves, (std::vector<Leaf>{{}, {"ok", false}}));
  EXPECT_EQ(tree.Tags, (std::vector<std::string>{"a", "", "b"}));
}

// The callback gets the record's name, the key as in the field table, and the value's byte range
// in the text, end excluded. A nested field is reported before the field around it: Leaf name
// comes ahead of Tree opt. Null values are reported too, while an unknown key such as "zz" and
// everything below it stays silent.
TEST(JsonBinding, OnFieldSpans) {
  using Span = std::tuple<std::string, std::string, std::string>;
  struct Case {
    std::string text;
    // The calls in order. The third part is the value's raw text, with its quotes, escapes and
    // inner white space.
    std::vector<Span> want;
  } cases[] = {
      {R"({"title":"t","opt":{"name":"n\"x"},"leaves":[{"NAME" : "q"}], "zz":{"name":"no"}})",
       {{"Tree", "title", R"("t")"},
        {"Leaf", "name", R"("n\"x")"},
        {"Tree", "opt", R"({"name":"n\"x"})"},
        {"Leaf", "name", R"("q")"},
        {"Tree", "leaves", R"([{"NAME" : "q"}])"}}},
      {R"({ "title" :	null , "flag":true,"grid":[[]]})",
       {{"Tree", "title", "null"}, {"Tree", "flag", "true"}, {"Tree", "grid", "[[]]"}}},
      {R"({"title":12.5e1})", {{"Tree", "title", "12.5e1"}}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    std::vector<Span> got;
    platform::json::DecodeOptions options;
    options.on_field = [&](std::string_view record, std::string_view key, std::size_t begin, std::size_t end) {
      // Copies the three parts into strings, so that the list does not depend on the views after
      // the call. The strings must be built explicitly from string_view, which emplace_back
      // allows.
      got.emplace_back(record, key, c.text.substr(begin, end - begin));
    };
    Tree tree;
    (void)Decode(c.text, tree, options);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// An object of strings keeps its members in the text's order, duplicates
// and escaped keys included; a member of the wrong kind is reported and
// left out, and decoding goes on past it.
TEST(JsonBinding, StringPairs) {
  using Pairs = platform::json::StringPairs;
  struct Case {
    // A view is enough, as the literals last for the whole run.
    std::string_view text;
    Pairs map;
    std::string error;
  };
  // Null for the map empties it, and a null member is left out without an error. A value of the
  // wrong kind for the whole map leaves the old pair in place, whereas wrong members inside an
  // object are only dropped: of a, b and c just b remains.
  const Case cases[] = {
      {R"({"map":{"B":"2","a":"1","B":"3"},"after":"x"})", {{"B", "2"}, {"a", "1"}, {"B", "3"}}, ""},
      {R"({"map":{"K\u00e9y":"v\n"},"after":"x"})", {{"K\xc3\xa9y", "v\n"}}, ""},
      {R"({"map":{},"after":"x"})", {}, ""},
      {R"({"map":null,"after":"x"})", {}, ""},
      {R"({"map":{"a":null,"b":"2"},"after":"x"})", {{"b", "2"}}, ""},
      {R"({"map":{"a":1,"b":"2","c":{"d":"e"}},"after":"x"})", {{"b", "2"}},
       "json: cannot unmarshal number into field Labels.map of type string"},
      {R"({"map":["a"],"after":"x"})", {{"old", "pair"}},
       "json: cannot unmarshal array into field Labels.map of type map[string]string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Labels labels;
    // The pair set beforehand tells a map that was emptied or replaced from one that was not
    // touched.
    labels.Map = {{"old", "pair"}};
    platform::Error error = platform::json::Decode(c.text, labels);
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(labels.Map, c.map);
    // Holds in each case, including the failing ones: the reader has to find its way past the map
    // to the next key.
    EXPECT_EQ(labels.After, "x");
  }
}

// What the reader took in is written back in the same order, duplicates
// and escapes kept, so a record stored as JSON reads back the same.
TEST(JsonBinding, StringPairsWrittenBackAsRead) {
  Labels labels;
  labels.Map = {{"B", "2"}, {"a", "1\n\"q\""}, {"B", "3"}};
  labels.After = "x";
  // Both "B" members must be written. Merging them or sorting the keys would lose what the reader
  // kept.
  const std::string text = platform::json::Encode(labels);
  EXPECT_EQ(text, R"({"map":{"B":"2","a":"1\n\"q\"","B":"3"},"after":"x"})");
  Labels back;
  ASSERT_TRUE(platform::json::Decode(text, back).ok());
  EXPECT_EQ(back.Map, labels.Map);
  // A map without members is written as {}, not as null.
  Labels empty;
  EXPECT_EQ(platform::json::Encode(empty), R"({"map":{},"after":""})");
}

TEST(JsonBinding, ManyElements) {
  std::string text = "{\"leaves\":[";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) text += ',';
    // Odd elements are on, even ones off, which gives true for 9999 and false for 42 below. The
    // doubled backslash puts an escape into the JSON, so each name also goes through unescaping.
    text += "{\"name\":\"mail number " + std::to_string(i) + " \\u00e9\",\"on\":" + (i % 2 ? "true" : "false") + "}";
  }
  text += "]}";
  Tree tree;
  ASSERT_EQ(DecodeText(text, tree), "");
  // Stops the test before the indexing below if elements are missing.
  ASSERT_EQ(tree.Leaves.size(), 10000u);
  EXPECT_EQ(tree.Leaves[9999], (Leaf{"mail number 9999 \xC3\xA9", true}));
  EXPECT_EQ(tree.Leaves[42], (Leaf{"mail number 42 \xC3\xA9", false}));
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text \x7F~", "\"plain / text \x7F~\""},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0C\x1F", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"a\x80" "b", R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x80", R"("\ufffd\ufffd")"},
      {"Index: 1 ,mail: <x@y> validate fail", R"("Index: 1 ,mail: \u003cx@y\u003e validate fail")"},
  };
  for (const Case& c : cases) {
    // Existing content shows that AppendString adds to the string and does not overwrite it.
    std::string out = "prefix";
    platform::json::AppendString(out, c.raw);
    EXPECT_EQ(out, "prefix" + c.want) << c.raw;
  }
}

TEST(JsonWriter, EncodeRecords) {
  // Nothing is left out of a default record: an empty optional is written as null and empty lists
  // as [].
  EXPECT_EQ(Encode(Tree{}),
            R"({"title":"","opt":null,"plain":{"name":"","on":false},"leaves":[],"maybe":[],)"
            R"("tags":[],"flag":false,"grid":[]})");

  Tree tree;
  tree.Title = "t<1>";
  tree.Opt = Leaf{"o", true};
  tree.Plain = Leaf{"p\n", false};
  tree.Leaves = {Leaf{"a", true}, Leaf{"b", false}};
  // Pairs an empty optional with a set one, so the output needs a null element inside a list.
  tree.Maybe = {std::nullopt, Leaf{"m", false}};
  tree.Tags = {"x", ""};
  tree.Flag = true;
  tree.Grid = {{}, {"g"}};
  std::string text = Encode(tree);
  EXPECT_EQ(text,
            R"({"title":"t\u003c1\u003e","opt":{"name":"o","on":true},"plain":{"name":"p\n","on":false},)"
            R"("leaves":[{"name":"a","on":true},{"name":"b","on":false}],"maybe":[null,{"name":"m","on":false}],)"
            R"("tags":["x",""],"flag":true,"grid":[[],["g"]]})");

  Tree back;
  ASSERT_EQ(DecodeText(text, back), "");
  EXPECT_EQ(Encode(back), text);
}

// A bare object gives a list of one, and {} counts as such an object, so it yields one default
// Leaf, while [] and null yield none. Inside an array a null element becomes a default Leaf. A
// value of any other kind is an error and leaves the old items.
TEST(JsonBinding, OneOrMany) {
  struct Case {
    std::string text, error;
    std::vector<Leaf> leaves;
  } cases[] = {
      {R"({"leaves": {"name": "a", "on": true}})", "", {Leaf{"a", true}}},
      {R"({"leaves": [{"name": "a"}, null, {"on": true}]})", "", {Leaf{"a", false}, Leaf{}, Leaf{"", true}}},
      {R"({"leaves": []})", "", {}},
      {R"({"leaves": null})", "", {}},
      {R"({"leaves": {}})", "", {Leaf{}}},
      {R"({"leaves": "a"})", "json: cannot unmarshal string into field Either.leaves of type []Leaf", {Leaf{"old"}}},
      {R"({"leaves": [{"name": 1}]})", "json: cannot unmarshal number into field Leaf.name of type string", {Leaf{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Either out;
    out.Leaves.items = {Leaf{"old"}};  // replaced whole, never appended to
    EXPECT_EQ(DecodeText(c.text, out), c.error);
    EXPECT_EQ(out.Leaves.items, c.leaves);
  }
  // With two items the output is an array, in list order.
  Either two;
  two.Leaves.items = {Leaf{"a", true}, Leaf{"b", false}};
  EXPECT_EQ(Encode(two), R"({"leaves":[{"name":"a","on":true},{"name":"b","on":false}]})");
}

}  // namespace
