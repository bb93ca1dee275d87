// Replays the fuzz target's seed blocks as an ordinary test, so the target's own checks run on
// every build, not only in the fuzz build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define LLVMFuzzerTestOneInput quad_block_fuzz_one
#include "../fuzz/quad_block_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, QuadBlockSeedsReplay) {
  const std::filesystem::path seeds =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" /
      "quad_block_fuzz";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(quad_block_fuzz_one(data.data(), data.size()), 0) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
