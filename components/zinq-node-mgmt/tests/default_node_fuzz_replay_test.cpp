// Replays the default-node fuzz target's seeds and a few edge inputs through its entry point.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The fuzz source defines libFuzzer's fixed entry name; the macro renames it during the include,
// so this test can call it as an ordinary function.
#define LLVMFuzzerTestOneInput default_node_fuzz_entry
#include "../fuzz/default_node_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

int run(std::string_view input) {
  return default_node_fuzz_entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(DefaultNodeFuzzReplay, SeedsAndEdges) {
  // The seeds live beside the test tree, two levels above the test data directory.
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "default_node_fuzz";
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(input), 0) << file.path();
    ++count;
  }
  // An empty seed directory would otherwise let the loop pass without testing anything.
  EXPECT_GT(count, 0) << seeds;
  // Unclosed nesting this deep would expose a parser that recurses once per bracket.
  const std::string deep(200000, '[');
  const std::string quotes(1000, '"');
  // The views borrow deep and quotes, which must outlive the loop.
  for (std::string_view input : {std::string_view(""), std::string_view(deep),
                                 std::string_view(quotes), std::string_view("{\"id\":\"\\ud800\"}"),
                                 std::string_view("[1e999999,-0.0e-7]")}) {
    EXPECT_EQ(run(input), 0);
  }
}

}  // namespace
