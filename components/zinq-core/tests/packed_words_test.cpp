/*
 * Packs word lists into tables at compile time and checks that the words come back unchanged, both
 * by index and through the unpacked list. The lists cover empty words, no words at all, and text
 * too long for 16-bit offsets.
 */
#include <zinq/core/packed_words.hpp>

#include <cstdint>
#include <type_traits>

#include <gtest/gtest.h>

namespace zinq::core {
namespace {

// A function and not a constant, because the list is needed twice: once to compute the size used
// as template argument, once as the data to pack.
constexpr std::array<std::string_view, 5> mixed() { return {"", "a", "", "bcd", "zz"}; }
constexpr auto kMixed = pack_words<packed_words_size(mixed())>(mixed());

constexpr std::array<std::string_view, 0> none() { return {}; }
constexpr auto kNone = pack_words<packed_words_size(none())>(none());

// Past 65535 characters the offsets no longer fit 16 bits.
constexpr std::size_t kLongLength = 70000;
constexpr std::array<char, kLongLength> kLongText = [] {
  std::array<char, kLongLength> text{};
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}();
constexpr std::array<std::string_view, 3> long_words() {
  return {"x", std::string_view(kLongText.data(), kLongText.size()), "yz"};
}
constexpr auto kLong = pack_words<packed_words_size(long_words())>(long_words());

// The table is a reference template argument, so it must have static storage, as the constants
// above do.
template <const auto& Packed, std::size_t N>
void expect_words(const std::array<std::string_view, N>& given) {
  const auto words = unpacked_words<Packed>();
  ASSERT_EQ(words.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(Packed[i], given[i]) << i;
    EXPECT_EQ(words[i], given[i]) << i;
  }
  // The table is made once and kept.
  EXPECT_EQ(unpacked_words<Packed>().data(), words.data());
}

TEST(PackedWords, EveryWordComesBackAsGiven) {
  expect_words<kMixed>(mixed());
  expect_words<kNone>(none());
  expect_words<kLong>(long_words());
}

// In the long list "yz" starts at 70001, which a 16-bit offset would wrap to 4465; reading it back
// proves the wider type is really used.
TEST(PackedWords, OffsetsGrowPastSixteenBitsOnlyWhenTheTextDoes) {
  static_assert(std::is_same_v<decltype(kMixed)::Offset, std::uint16_t>);
  static_assert(std::is_same_v<decltype(kLong)::Offset, std::uint32_t>);
  EXPECT_EQ(kLong[1].size(), kLongLength);
  EXPECT_EQ(kLong[2], "yz");
}

}  // namespace
}  // namespace zinq::core
