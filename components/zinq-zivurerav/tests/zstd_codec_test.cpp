// The store's frames beside the frames zstd itself makes at the store's level.
#include <gtest/gtest.h>

#include <zstd.h>

#include <string>
#include <string_view>
#include <vector>

#include "store_test_support.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zstd_codec.hpp"

namespace zinq::zivurerav {
namespace {

// The frame libzstd makes of `data` at the store's level with a content checksum.
std::vector<std::uint8_t> level_three_frame(const std::vector<std::uint8_t>& data) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kZstdLevel);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> text_bytes(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "<http://example.org/s" + std::to_string(i % 97) + "> \"value " +
            std::to_string(i) + "\" .\n";
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

// Bytes that shrink only by their spread, not by repeats: random bytes written in `alphabet`,
// one symbol per random byte.
std::vector<std::uint8_t> spread_bytes(std::size_t size, std::string_view alphabet,
                                       std::uint32_t seed) {
  const auto noise = testing::random_bytes(size, seed);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(alphabet[noise[i] % alphabet.size()]);
  }
  return out;
}

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Little-endian 32-bit integers below 200: three bytes of four are zero, the fourth is noise.
std::vector<std::uint8_t> small_integers(std::size_t count, std::uint32_t seed) {
  const auto noise = testing::random_bytes(count, seed);
  std::vector<std::uint8_t> out(count * 4, 0);
  for (std::size_t i = 0; i < count; ++i) out[i * 4] = noise[i] % 200;
  return out;
}

// Blocks that a fast level without entropy coding would take for sealed, and blocks the fast
// trial shrinks only a little: every one gets level 3's frame, and the trial keeps none.
TEST(ZstdCodecTest, BlocksThatShrinkOnlyByTheirBytesSpreadGetLevelThreesFrame) {
  std::vector<std::vector<std::uint8_t>> blocks = {
      spread_bytes(detail::ZstdCodec::kTrialMaxBytes, kHex, 11),
      spread_bytes(4096, kHex, 12),
      spread_bytes(600, kHex, 13),
      spread_bytes(16384, kBase64, 14),
      spread_bytes(8192, std::string_view("\x00\x01\x02\x03", 4), 15),
      small_integers(1024, 16),
      small_integers(16384, 17),
  };
  for (std::size_t size = 48; size <= 62; ++size) blocks.push_back(text_bytes(size));
  detail::ZstdCodec codec;
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.size());
    const auto level_three = level_three_frame(block);
    // Inputs that level 3 itself stores raw are not this test's point.
    if (level_three.size() >= block.size()) continue;
    const auto kept = codec.trial_frames_kept();
    auto frame = codec.compress(block);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, level_three);
    EXPECT_EQ(codec.trial_frames_kept(), kept);
  }
}

// A sealed block within the trial's size keeps the trial's frame, the same bytes level 3
// writes; one past it, or one that shrinks, is never the trial's.
TEST(ZstdCodecTest, SealedSmallBlocksKeepTheTrialsFrame) {
  const std::size_t trial = detail::ZstdCodec::kTrialMaxBytes;
  struct Case {
    std::vector<std::uint8_t> block;
    bool trial_kept;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {testing::random_bytes(1, 21), true},
      {testing::random_bytes(57, 22), true},
      {testing::random_bytes(4096, 23), true},
      {testing::random_bytes(trial, 24), true},
      {testing::random_bytes(trial + 1, 25), false},
      {text_bytes(4096), false},
  };
  detail::ZstdCodec codec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block.size());
    const auto kept = codec.trial_frames_kept();
    auto frame = codec.compress(c.block);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, level_three_frame(c.block));
    EXPECT_EQ(codec.trial_frames_kept(), kept + (c.trial_kept ? 1 : 0));
  }
}

// Sealed blocks (random bytes: no level shrinks them) and plain ones, on both sides of the
// size up to which a fast trial comes first: every frame is the one level 3 makes, and reads
// back as the block.
TEST(ZstdCodecTest, FramesAreTheStoresLevelsWhetherABlockShrinksOrNot) {
  const std::size_t trial = detail::ZstdCodec::kTrialMaxBytes;
  const std::vector<std::vector<std::uint8_t>> blocks = {
      {},
      testing::random_bytes(1, 1),
      testing::random_bytes(600, 2),
      testing::random_bytes(4096, 3),
      testing::random_bytes(trial, 4),
      testing::random_bytes(trial + 1, 5),
      text_bytes(600),
      text_bytes(trial),
      text_bytes(trial + 1),
      [] {  // a sealed-looking block with one long repeat: the trial shrinks it
        auto b = testing::random_bytes(8192, 6);
        std::copy(b.begin(), b.begin() + 4096, b.begin() + 4096);
        return b;
      }(),
  };
  detail::ZstdCodec codec;
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.size());
    auto frame = codec.compress(block);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, level_three_frame(block));
    auto back = codec.decompress(*frame, block.size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, block);
  }
}

}  // namespace
}  // namespace zinq::zivurerav
