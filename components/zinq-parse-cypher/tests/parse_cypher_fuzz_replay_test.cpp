// Replays the fuzz target's seeds, and every prefix of each, through its entry point, so every
// ordinary (and sanitizer) run makes the checks it makes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../fuzz/parse_cypher_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

int run_cypher_fuzz(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ParseCypherFuzzReplay, SeedsAndTheirPrefixes) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "parse_cypher_fuzz";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t length = 0; length <= input.size(); ++length) {
      ASSERT_EQ(run_cypher_fuzz(std::string_view(input).substr(0, length)), 0)
          << entry.path() << " " << length;
    }
    ++count;
  }
  EXPECT_GE(count, 2);
}

}  // namespace
