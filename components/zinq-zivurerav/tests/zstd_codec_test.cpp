// The store's frames beside the frames zstd itself makes at the store's level.
#include <gtest/gtest.h>

#include <zstd.h>

#include <string>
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
