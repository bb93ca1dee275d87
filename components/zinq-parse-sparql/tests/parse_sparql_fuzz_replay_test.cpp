// Replays the fuzz target's seeds through its entry point, so every ordinary (and sanitizer) run
// exercises the checks it makes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../fuzz/parse_sparql_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

int run(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(ParseSparqlFuzzReplay, Seeds) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "parse_sparql_fuzz";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(input), 0) << entry.path();
    // Every prefix too: texts cut short anywhere.
    for (std::size_t length = 0; length < input.size(); ++length) {
      ASSERT_EQ(run(std::string_view(input).substr(0, length)), 0) << entry.path() << " " << length;
    }
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
