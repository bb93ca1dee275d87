// Replays the fuzz target's seeds (and every prefix of each) through its entry point, and then
// every query and update file of the W3C SPARQL suites, so that ordinary runs exercise the
// checks it makes: whatever parses formats to a text that parses to the same statement.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../fuzz/format_sparql_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

namespace fs = std::filesystem;

int run(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FormatSparqlFuzzReplay, Seeds) {
  const auto seeds = fs::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" /
                     "format_sparql_fuzz";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    const std::string input = read_all(entry.path());
    EXPECT_EQ(run(input), 0) << entry.path();
    for (std::size_t length = 0; length < input.size(); ++length) {
      ASSERT_EQ(run(std::string_view(input).substr(0, length)), 0) << entry.path() << " " << length;
    }
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(FormatSparqlFuzzReplay, W3cSuiteFiles) {
  const fs::path suites = fs::path(ZINQ_SHARED_DIR) / "testsuites" / "w3c" / "sparql";
  if (!fs::is_directory(suites)) GTEST_SKIP() << suites << " is not there";
  int count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suites)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".rq" && extension != ".ru") continue;
    EXPECT_EQ(run(read_all(entry.path())), 0) << entry.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
