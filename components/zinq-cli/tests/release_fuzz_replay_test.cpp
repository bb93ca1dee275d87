// Replays the release readers' fuzz seeds through their fuzz entry points, so every ordinary
// test run checks what the fuzzers check on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerTestOneInput release_manifest_fuzz_entry
#include "../fuzz/release_manifest_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput release_archive_fuzz_entry
#include "../fuzz/release_archive_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

template <class Entry>
void replay_release_seeds(const char* target, Entry entry) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "seeds" / target;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0) << file.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST(ReleaseFuzzReplay, ManifestSeeds) { replay_release_seeds("release_manifest_fuzz", release_manifest_fuzz_entry); }
TEST(ReleaseFuzzReplay, ArchiveSeeds) { replay_release_seeds("release_archive_fuzz", release_archive_fuzz_entry); }

}  // namespace
