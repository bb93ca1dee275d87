// Replays the names fuzz target's seeds through its entry point, so every ordinary (and
// sanitizer) test run exercises its checks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "../fuzz/names_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

int run(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(NamesFuzzReplay, Seeds) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "names_fuzz";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(input), 0) << entry.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(NamesFuzzReplay, EdgeInputs) {
  const std::string long_name(300, 'a');
  for (std::string_view input :
       {std::string_view(""), std::string_view("-"), std::string_view("/"),
        std::string_view("\xFF\xFE"), std::string_view("a\0b", 3), std::string_view(long_name)}) {
    EXPECT_EQ(run(input), 0);
  }
}

}  // namespace
