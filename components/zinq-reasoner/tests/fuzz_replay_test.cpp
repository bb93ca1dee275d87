// The custom-summary fuzz target over its seed corpus, so that the ordinary test run covers it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/custom_summary_fuzz.cpp"

TEST(FuzzReplay, CustomSummarySeeds) {
  const std::filesystem::path seeds =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}
