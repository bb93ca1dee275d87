// Replays the fuzz target's seeds as an ordinary test, so its checks (whole and piecewise reads
// agree, IRIs hold only admitted characters) run on every build over the seed documents, those
// with internal subsets and entity references among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define LLVMFuzzerTestOneInput rdfxml_fuzz_one
#include "../fuzz/rdfxml_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, RdfXmlSeedsReplay) {
  const std::filesystem::path seeds =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" /
      "rdfxml_fuzz";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(rdfxml_fuzz_one(data.data(), data.size()), 0) << entry.path();
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
