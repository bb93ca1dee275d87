// Replays the fuzz targets' seeds and a few edge inputs through their entry points, so every
// ordinary (and sanitizer) test run exercises their checks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// Both fuzz sources are compiled into this one file, so each entry point gets its own name through
// the macro; with the shared name the second definition would clash with the first. The macro must
// be undefined before it is set again.
#define LLVMFuzzerTestOneInput literal_readers_entry
#include "../fuzz/literal_readers_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput regex_entry
#include "../fuzz/regex_fuzz.cpp"  // NOLINT: the entry point under test
#undef LLVMFuzzerTestOneInput

namespace {

using Entry = int (*)(const uint8_t*, size_t);

// Passes the length along with the pointer, so inputs with embedded zero bytes arrive whole.
int run(Entry entry, std::string_view input) {
  return entry(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

void replay_seeds(Entry entry, const char* name) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / name;
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    // Binary mode keeps the seed's bytes unchanged on platforms that translate line endings.
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(entry, input), 0) << file.path();
    ++count;
  }
  // An empty seed directory would otherwise pass without having run anything.
  EXPECT_GT(count, 0);
}

TEST(ExecutorFuzzReplay, Seeds) {
  replay_seeds(&literal_readers_entry, "literal_readers_fuzz");
  replay_seeds(&regex_entry, "regex_fuzz");
}

TEST(ExecutorFuzzReplay, EdgeInputs) {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded zeros: "\0"sv is one byte long, where a C string would end at
  // once and be empty.
  for (const auto input : {""sv, "-"sv, "."sv, "1e99999"sv, "-0"sv, "5e-324"sv, "nan"sv,
                           "9999-12-31T23:59:59.999999999+23:59"sv, "-32767-01-01T00:00:00Z"sv,
                           "\0"sv, "*\0*"sv}) {
    EXPECT_EQ(run(&literal_readers_entry, input), 0) << input;
  }
  for (const auto input : {""sv, "(\0\0\0"sv, "\0q\0\0"sv, "(?x\0\0\0"sv, "\\\0\0$\0a"sv,
                           "(?R)\0\0\0aaaa"sv, "a{65536}\0\0\0a"sv}) {
    EXPECT_EQ(run(&regex_entry, input), 0) << input;
  }
}

}  // namespace
