// Replays the wallet store reader's fuzz seeds through the fuzz entry point, so every ordinary
// test run checks what the fuzzer checks on them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#define LLVMFuzzerTestOneInput wallet_store_text_fuzz_entry
#include "../fuzz/wallet_store_text_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

TEST(WalletStoreTextFuzzReplay, Seeds) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "wallet_store_text_fuzz";
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(wallet_store_text_fuzz_entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0)
        << file.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
