// Replays the fuzz targets' seed blocks as an ordinary test, so the targets' own checks run on
// every build, not only in the fuzz build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The targets share one entry-point name, so each is renamed while it is included and the three
// can live in one program. The name is undefined in between because a macro may not be redefined
// differently.
#define LLVMFuzzerTestOneInput dictionary_fuzz_one
#include "../fuzz/dictionary_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput posting_list_fuzz_one
#include "../fuzz/posting_list_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput commit_fuzz_one
#include "../fuzz/commit_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

using FuzzOne = int (*)(const std::uint8_t*, std::size_t);

std::size_t replay(const std::string& target, FuzzOne one) {
  const std::filesystem::path seeds =
      std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" /
      target;
  std::size_t replayed = 0;
  // The iterator throws when the directory does not exist, so a moved seed folder fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(one(data.data(), data.size()), 0) << entry.path();
    ++replayed;
  }
  return replayed;
}

TEST(FuzzSeeds, DictionaryAndPostingListSeedsReplay) {
  // Asking for more than zero keeps an empty seed folder from passing unnoticed.
  EXPECT_GT(replay("dictionary_fuzz", dictionary_fuzz_one), 0u);
  EXPECT_GT(replay("posting_list_fuzz", posting_list_fuzz_one), 0u);
}

TEST(FuzzSeeds, CommitSeedsReplay) { EXPECT_GT(replay("commit_fuzz", commit_fuzz_one), 0u); }

}  // namespace
