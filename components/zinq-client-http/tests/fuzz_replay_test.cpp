// Replays the fuzz targets' seeds through their entry points, so every ordinary (and sanitizer)
// test run exercises their checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerTestOneInput head_fuzz_entry
#include "../fuzz/head_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput binding_stream_fuzz_entry
#include "../fuzz/binding_stream_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

void replay(Entry entry, const std::string& target) {
  const auto seeds = std::filesystem::path(ZINQ_FUZZ_SEEDS_DIR) / target;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0)
        << file.path();
    ++count;
  }
  EXPECT_GT(count, 0) << seeds;
}

TEST(ClientHttpFuzzReplay, HeadSeeds) { replay(&head_fuzz_entry, "head_fuzz"); }
TEST(ClientHttpFuzzReplay, BindingStreamSeeds) {
  replay(&binding_stream_fuzz_entry, "binding_stream_fuzz");
}

}  // namespace
