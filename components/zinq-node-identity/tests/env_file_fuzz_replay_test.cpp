// Replays the env-file fuzz target's seeds (among them an age file made by the age tool for
// the target's fixed key) and a few edge inputs through its entry point, so every ordinary
// (and sanitizer) test run exercises its checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/env_file_fuzz.cpp"  // NOLINT: the entry point under test

namespace {

int run(std::string_view input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(EnvFileFuzzReplay, SeedsAndEdges) {
  const auto seeds = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                     "fuzz" / "seeds" / "env_file_fuzz";
  int count = 0;
  for (const auto& file : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(input), 0) << file.path();
    ++count;
  }
  EXPECT_GT(count, 0);
  for (std::string_view input :
       {std::string_view(""), std::string_view("\n\n"), std::string_view("A=\"\\"),
        std::string_view("age-encryption.org/v1\n-> X25519\n\n--- \n"),
        std::string_view("age-encryption.org/v1\n---")}) {
    EXPECT_EQ(run(input), 0);
  }
}

// The seed made by the age tool opens with the target's fixed key.
TEST(EnvFileFuzzReplay, ToolSeedOpens) {
  const auto file = std::filesystem::path(ZINQ_TEST_DATA_DIR).parent_path().parent_path() /
                    "fuzz" / "seeds" / "env_file_fuzz" / "age_file";
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  std::array<std::uint8_t, 32> key{};
  key.fill(0x01);
  const std::vector ids{zinq::node_identity::age::AgeIdentity::from_secret(zinq::security::Secret32(key))};
  auto plain = zinq::node_identity::age::decrypt(bytes, ids);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "ZINQ_NODE_SECRET seed");
}

}  // namespace
