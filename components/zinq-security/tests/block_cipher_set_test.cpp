// The cipher set of a rotated workspace: the newest key seals exactly as a lone cipher of it
// would, every key opens what it sealed, and an earlier key opens nothing sealed after a
// rotation.
#include <zinq/security/block_cipher_set.hpp>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zinq::security {
namespace block_cipher_set_test {

Secret32 filled_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return Secret32(std::span<const std::uint8_t, 32>(bytes));
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(BlockCipherSetTest, NewestSealsEveryKeyOpensItsOwn) {
  const Secret32 a = filled_key(0x11);
  const Secret32 b = filled_key(0x22);
  const Secret32 c = filled_key(0x33);
  BlockCipherSet set(BlockCipher::for_workspace(a));
  const auto first = text_bytes("sealed before any rotation");
  const auto under_a = set.seal(first).value();
  EXPECT_EQ(under_a, BlockCipher::for_workspace(a).seal(first).value());

  set.rotate(b);
  set.rotate(c);
  EXPECT_EQ(set.size(), 3u);
  const auto later = text_bytes("sealed after two rotations");
  const auto under_c = set.seal(later).value();
  EXPECT_EQ(under_c, BlockCipher::for_workspace(c).seal(later).value());
  const auto under_b = BlockCipher::for_workspace(b).seal(later).value();

  EXPECT_EQ(set.open(under_a).value(), first);
  EXPECT_EQ(set.open(under_b).value(), later);
  EXPECT_EQ(set.open(under_c).value(), later);
  // An earlier key opens nothing sealed after the rotation; a key the set never had opens nothing.
  EXPECT_FALSE(BlockCipher::for_workspace(a).open(under_c).has_value());
  EXPECT_FALSE(BlockCipher::for_workspace(b).open(under_c).has_value());
  EXPECT_FALSE(set.open(BlockCipher::for_workspace(filled_key(0x44)).seal(later).value()).has_value());
  auto altered = under_a;
  altered.back() ^= 1;
  EXPECT_FALSE(set.open(altered).has_value());

  // Built from the keys at once: the same set.
  const std::array<Secret32, 2> older{a, b};
  const auto rebuilt = BlockCipherSet::for_workspace(c, older);
  EXPECT_EQ(rebuilt.size(), 3u);
  EXPECT_EQ(rebuilt.seal(later).value(), under_c);
  EXPECT_EQ(rebuilt.open(under_a).value(), first);
  EXPECT_EQ(rebuilt.open(under_b).value(), later);
}

}  // namespace block_cipher_set_test
}  // namespace zinq::security
