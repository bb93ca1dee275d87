// The ingest fuzzer's body in the ordinary test run: its seeds, and a fixed set of their
// mutations (bytes flipped, cut, repeated), each ingested in pieces and whole. A crash or an
// outcome that depends on where the pieces end traps.

#include "../fuzz/gsp_ingest_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

TEST(GspIngestFuzzSeeds, SeedsAndTheirMutations) {
  const std::filesystem::path dir = std::filesystem::path(ZINQ_SOURCE_DIR_HOST) / "fuzz/seeds/gsp_ingest_fuzz";
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(seeds.size(), 3U);
  std::mt19937 random(71);
  int runs = 0;
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 60; ++i) {
      std::string input = seed;
      if (i > 0) {
        const std::size_t at = 2 + random() % (input.size() - 2);
        switch (random() % 4) {
          case 0: input[at] = static_cast<char>(random()); break;
          case 1: input.resize(at); break;
          case 2: input.insert(at, input.substr(at, 1 + random() % 16)); break;
          default: input[1] = static_cast<char>(random()); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      ++runs;
    }
  }
  EXPECT_EQ(runs, 180);
}

}  // namespace
