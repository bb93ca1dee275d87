// Replays the seeds of the mdns_packet fuzz target as an ordinary test, so that the target's own
// checks run on every build, on each seed and on every prefix of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define LLVMFuzzerTestOneInput mdns_packet_fuzz_one
#include "../fuzz/mdns_packet_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

TEST(FuzzSeeds, mdns_packetReplaysItsSeeds) {
  const std::filesystem::path folder =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" /
      "mdns_packet_fuzz";
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(mdns_packet_fuzz_one(data.data(), data.size()), 0) << entry.path();
    for (std::size_t n = 0; n < data.size(); ++n) (void)mdns_packet_fuzz_one(data.data(), n);
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
