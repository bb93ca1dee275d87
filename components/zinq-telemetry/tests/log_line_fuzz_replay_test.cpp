// Replays the log line fuzz target's seeds through its entry point, so every ordinary (and
// sanitizer) test run exercises its checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/log_line_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

TEST(LogLineFuzzReplay, Seeds) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "log_line_fuzz";
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
              0)
        << file.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
