// Replays the fuzz target's seeds, and inputs it once found interesting, through the fuzz entry
// point, so every ordinary (and sanitizer) test run exercises its checks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../fuzz/iri_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

int run(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(IriFuzzReplay, Seeds) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "iri_fuzz";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(input), 0) << entry.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(IriFuzzReplay, EdgeInputs) {
  using namespace std::string_view_literals;
  constexpr std::string_view kInputs[] = {
      ""sv,       ":"sv,      "s:"sv,     "s://"sv,       "s://["sv,
      "s://[]"sv, "s://[v"sv, "s://@"sv,  "s://:@"sv,     "//a"sv,
      "../.."sv,  "?#"sv,     "s://h%"sv, "s://[::]:%"sv, "\xF4\x90\x80\x80"sv,
      "s:\0x"sv};
  for (std::string_view input : kInputs) {
    EXPECT_EQ(run(input), 0) << input;
  }
}

}  // namespace
