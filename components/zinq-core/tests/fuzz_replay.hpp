// Runs a fuzz target's seed inputs through its entry point, so every ordinary (and sanitizer)
// test run exercises the target's checks. The including test renames the entry point with a
// macro before including the fuzz source, so several targets can live in one test executable.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zinq::core::testing {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

inline int run_fuzz_entry(FuzzEntry entry, std::string_view input) {
  return entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Every file under fuzz/seeds/<target>; fails when there is none.
inline void replay_fuzz_seeds(FuzzEntry entry, const std::string& target) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / target;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run_fuzz_entry(entry, input), 0) << file.path();
    ++count;
  }
  EXPECT_GT(count, 0) << seeds;
}

}  // namespace zinq::core::testing
