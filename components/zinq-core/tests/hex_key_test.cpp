/*
 * Checks how an environment value of 64 hex digits becomes a 32-byte key, and that wiping clears
 * such a key. The good cases compare with a counting pattern, kept once as text and once as bytes.
 * The failing ones run from a table that fixes the whole message.
 */
#include <zinq/core/hex_key.hpp>

#include <string>

#include <gtest/gtest.h>

#include "printable.hpp"

namespace zinq::core::hex_key_test {
namespace {

// Byte i has the value i, 00 to 1f, so misplaced bytes or nibbles show: 1f read low digit first
// would give 0xf1, not 31.
constexpr std::string_view kHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Key32 counting_key() {
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(DecodeHexEnvValue, DecodesHighNibbleFirst) {
  auto key = decode_hex_env_value(kHex, "ZINQ_SECRET");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, counting_key());
}

// The third value has U+3000 in front and U+00A0 and U+2028 behind, eight bytes in all, so
// trimming only ASCII blanks would leave a length of 72.
TEST(DecodeHexEnvValue, TrimsUnicodeWhiteSpace) {
  for (const std::string& padded :
       {"  " + std::string(kHex) + " \n", "\t" + std::string(kHex) + "\r\n",
        "\xE3\x80\x80" + std::string(kHex) + "\xC2\xA0\xE2\x80\xA8"}) {
    auto key = decode_hex_env_value(padded, "V");
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(*key, counting_key());
  }
}

TEST(DecodeHexEnvValue, CaseDoesNotMatter) {
  const std::string upper = "ABCDEF" + std::string(58, 'F');
  const std::string lower = "abcdef" + std::string(58, 'f');
  auto a = decode_hex_env_value(upper, "V");
  auto b = decode_hex_env_value(lower, "V");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0xAB);
}

struct ErrorCase {
  std::string value;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << test_support::printable(c.value); }

class DecodeHexEnvValueErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeHexEnvValueErrorTest, NamesVariableAndPlace) {
  auto key = decode_hex_env_value(GetParam().value, "ZINQ_NODE_SECRET");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), GetParam().message);
}

// Overwrites as many bytes as text holds, so the length stays 64 while the text fits and the
// digits, not the length, decide the error.
std::string with_at(std::size_t offset, std::string_view text) {
  std::string s(64, 'a');
  s.replace(offset, text.size(), text);
  return s;
}

// Lengths are counted after trimming. Offsets name the start of the pair: a g at 10 or at 11 gives
// 10. The last value ends in a digit, so its blank at 62 is inside and stays.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeHexEnvValueErrorTest,
    ::testing::Values(
        ErrorCase{std::string(63, 'a') + "\n",
                  "ZINQ_NODE_SECRET has invalid length (63, expected 64 hex chars)"},
        ErrorCase{std::string(65, 'a'),
                  "ZINQ_NODE_SECRET has invalid length (65, expected 64 hex chars)"},
        ErrorCase{"   ", "ZINQ_NODE_SECRET has invalid length (0, expected 64 hex chars)"},
        ErrorCase{with_at(10, "g"),
                  "ZINQ_NODE_SECRET contains invalid hex at offset 10: invalid digit found in "
                  "string"},
        ErrorCase{with_at(11, "g"),
                  "ZINQ_NODE_SECRET contains invalid hex at offset 10: invalid digit found in "
                  "string"},
        // A two-byte character splits the pair at 4..5 and the one at 6..7: the first fails.
        ErrorCase{with_at(5, "\xC3\xA9"),
                  "ZINQ_NODE_SECRET contains invalid hex at offset 4: invalid digit found in "
                  "string"},
        ErrorCase{with_at(62, " a"),
                  "ZINQ_NODE_SECRET contains invalid hex at offset 62: invalid digit found in "
                  "string"}));

TEST(WipeKey, Zeroes) {
  Key32 key = counting_key();
  wipe_key(key);
  EXPECT_EQ(key, Key32{});
}

}  // namespace
}  // namespace zinq::core::hex_key_test
