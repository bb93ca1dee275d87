// Integer reading, string-literal decoding and keyword upper-casing, at their edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/keyword_text.hpp>

namespace zinq::algebra_lpg {
namespace {

// Pins down three small text helpers at the edges of their input: integer reading, which gives
// nullopt for empty, partly numeric or out-of-range text, literal decoding, which takes a token
// still in its quotes, and keyword comparison, which upper-cases beyond ASCII. The tests share no
// state and may run in any order.
TEST(FrontEndText, IntegersReadWithinTheirRangeOnly) {
  EXPECT_EQ(read_u64("0"), 0u);
  EXPECT_EQ(read_u64("+7"), 7u);
  EXPECT_EQ(read_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(read_u64("99999999999999999999"), std::nullopt);
  EXPECT_EQ(read_u64(""), std::nullopt);
  EXPECT_EQ(read_u64("+"), std::nullopt);
  EXPECT_EQ(read_u64("-1"), std::nullopt);
  EXPECT_EQ(read_u64("1x"), std::nullopt);
  EXPECT_EQ(read_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_i64("9223372036854775808"), std::nullopt);
  // The magnitude 2^63 has no positive int64 value, so a reader that stored it as a signed number
  // before negating would lose this case.
  EXPECT_EQ(read_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_i64("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(read_i64("-12"), -12);
  EXPECT_EQ(read_i64("+-1"), std::nullopt);
}

TEST(FrontEndText, StringLiteralsDecode) {
  struct Case {
    std::string_view token;
    // When true, a quote written twice inside the literal stands for one quote; when false both
    // are kept, as the two 'it''s' rows show.
    bool doubled;
    std::optional<std::string> value;
  };
  // A surrogate pair joins into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
  // = 0x1F600, four UTF-8 bytes. Either half alone yields nullopt.
  const Case cases[] = {
      {"'abc'", false, "abc"},
      {"\"abc\"", false, "abc"},
      {"''", false, ""},
      {"'", false, ""},
      {"'a\\nb'", false, "a\nb"},
      {"'\\t\\b\\n\\r\\f\\'\\\"\\\\'", false, "\t\b\n\r\f'\"\\"},
      {"'\\u00e9'", false, "\xC3\xA9"},
      {"'\\u20AC'", false, "\xE2\x82\xAC"},
      {"'\\uD83D\\uDE00'", false, "\xF0\x9F\x98\x80"},
      {"'\\U0001F600'", false, "\xF0\x9F\x98\x80"},
      {"'\\U0010FFFF'", false, "\xF4\x8F\xBF\xBF"},
      {"'\\U00110000'", false, std::nullopt},
      {"'\\uD83D'", false, std::nullopt},
      {"'\\uD83Dx'", false, std::nullopt},
      {"'\\uDE00'", false, std::nullopt},
      {"'\\u12'", false, std::nullopt},
      {"'\\uzzzz'", false, std::nullopt},
      {"'\\q'", false, std::nullopt},
      {"'\\'", false, std::nullopt},
      {"'it''s'", true, "it's"},
      {"''''", true, "'"},
      {"'it''s'", false, "it''s"},
      {"'a\\'b'", true, "a'b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_string_literal(c.token, c.doubled), c.value) << c.token;
  }
}

TEST(FrontEndText, KeywordsCompareAfterFullUpperCasing) {
  EXPECT_TRUE(keyword_is("distinct", "DISTINCT"));
  EXPECT_TRUE(keyword_is("DiStInCt", "DISTINCT"));
  EXPECT_TRUE(keyword_is("diſtinct", "DISTINCT"));  // U+017F LATIN SMALL LETTER LONG S
  EXPECT_FALSE(keyword_is("distinc", "DISTINCT"));
  EXPECT_TRUE(keyword_is("d\xC4\xB1stinct", "DISTINCT"));  // dotless i upper-cases to I
  // One letter becomes two here, so upper-casing cannot be done letter for letter.
  EXPECT_EQ(upper_case("straße"), "STRASSE");
  EXPECT_EQ(upper_case("abc"), "ABC");
  EXPECT_EQ(upper_case("\xFF"), "\xFF");  // not UTF-8: unchanged
  EXPECT_TRUE(ascii_iequals("TRUE", "true"));
  EXPECT_FALSE(ascii_iequals("tru", "true"));
}

}  // namespace
}  // namespace zinq::algebra_lpg
