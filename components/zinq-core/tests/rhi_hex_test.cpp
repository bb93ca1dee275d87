/*
 * Compares the 16-digit hash text of two joined strings with values from the b3sum tool, through
 * both the text and the byte-span overload. A second test checks the length and the digits over
 * many inputs.
 */
#include <zinq/core/rhi_hex.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "printable.hpp"

namespace zinq::core::rhi_hex_test {
namespace {

// Expected values are the first 16 digits of `b3sum` over first || 0x00 || second.
struct Case {
  std::string_view first;
  std::string_view second;
  std::string_view hex;
};

// GoogleTest finds this by its name and argument types; without it the parameter would be printed
// in the default way.
void PrintTo(const Case& c, std::ostream* os) {
  *os << test_support::printable(c.first) << "," << test_support::printable(c.second);
}

class RhiHexTest : public ::testing::TestWithParam<Case> {};

TEST_P(RhiHexTest, MatchesB3sum) {
  const Case& c = GetParam();
  EXPECT_EQ(rhi_hex(c.first, c.second), c.hex);
  const std::string span_form = rhi_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(c.first.data()), c.first.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(c.second.data()), c.second.size()));
  EXPECT_EQ(span_form, c.hex);
}

// "ab","c" and "a","bc" hold the same letters in the same order; their values differ because the
// zero byte marks where the first string ends.
INSTANTIATE_TEST_SUITE_P(
    B3sum, RhiHexTest,
    ::testing::Values(Case{"", "", "2d3adedff11b61f1"}, Case{"hello", "world", "0a7730377f226d0b"},
                    Case{"ab", "c", "6d9f0822b09c713b"}, Case{"a", "bc", "d534e7c8f3e570e9"},
                    // A digest whose first byte is below 16 keeps its leading zero.
                    Case{"x23", "y", "045d21d63551876a"}));

TEST(RhiHex, IsAlways16LowerCaseHexDigits) {
  for (int i = 0; i < 200; ++i) {
    const std::string hex = rhi_hex(std::to_string(i), "scope");
    ASSERT_EQ(hex.size(), kRhiHexLength);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
}

}  // namespace
}  // namespace zinq::core::rhi_hex_test
