#include <zinq/test_data/lubm_random.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.hpp"

namespace zinq::test_data {
namespace {

using testing::have_tool;
using testing::run_command;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

void append_le(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// Keystream bytes of `blocks` blocks from block 0.
std::vector<std::uint8_t> keystream(const ChaChaKey& key, std::uint64_t nonce, unsigned rounds,
                                    unsigned blocks) {
  std::vector<std::uint8_t> out;
  for (unsigned b = 0; b < blocks; ++b) {
    for (const std::uint32_t w : chacha_block(key, b, nonce, rounds)) append_le(out, w);
  }
  return out;
}

// At 20 rounds the block function is the one OpenSSL's chacha20 cipher runs; its 16-byte IV
// is the 32-bit counter then the 96-bit nonce, which for the first 2^32 blocks lays out the
// words exactly as the 64-bit counter and 64-bit nonce do.
TEST(LubmRandom, ChaCha20KeystreamEqualsOpenSsl) {
  if (!have_tool("openssl")) GTEST_SKIP() << "openssl not installed";
  const std::filesystem::path zeros = std::filesystem::temp_directory_path() / "lubm_chacha_zeros.bin";
  constexpr unsigned kBlocks = 5;
  {
    std::FILE* f = std::fopen(zeros.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<char> bytes(64 * kBlocks, 0);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  struct Case {
    ChaChaKey key;
    std::uint64_t nonce;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c}, 0},
      {lubm_key_from_seed(0), 0},
      {lubm_key_from_seed(0x9e3779b97f4a7c15ULL), 0x0706050403020100ULL},
      {{0xffffffff, 0, 0xdeadbeef, 1, 0x80000000, 0x12345678, 0x9abcdef0, 0x0badf00d}, 0xfedcba9876543210ULL},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key_bytes;
    for (const std::uint32_t w : c.key) append_le(key_bytes, w);
    std::vector<std::uint8_t> iv(8, 0);  // block counter 0, both halves
    append_le(iv, static_cast<std::uint32_t>(c.nonce));
    append_le(iv, static_cast<std::uint32_t>(c.nonce >> 32));
    const auto out = run_command("openssl enc -chacha20 -K " + hex(key_bytes) + " -iv " + hex(iv) +
                                 " -in " + zeros.string() + " | od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, hex(keystream(c.key, c.nonce, 20, kBlocks))) << "key " << hex(key_bytes);
  }
  std::filesystem::remove(zeros);
}

// The published 12-round vector: all-zero key and nonce, block 0.
TEST(LubmRandom, ChaCha12ZeroKeyVector) {
  const auto bytes = keystream({}, 0, 12, 1);
  EXPECT_EQ(hex(bytes).substr(0, 16), "9bf49a6a0755f953");
}

// Key words and a script of draws against the Python reading of the same rules, including the
// second word of a draw over 1000 numbers, found by scanning the keystream.
TEST(LubmRandom, KeyWordsAndDrawsEqualPythonOracle) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string oracle = std::string(ZINQ_TEST_DATA_DIR) + "/lubm_random_oracle.py";

  std::ostringstream ours;
  std::string args;
  for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, (1ULL << 32) + 5, 0xffffffffffffffffULL}) {
    // Word positions at which a draw below 1000 needs a second word, at least one where that
    // word carries into the result and one where it does not.
    std::vector<std::uint64_t> at;
    if (seed == 0) {
      LubmRandom scan = seed_lubm_random(seed);
      bool carried = false;
      bool plain = false;
      std::uint64_t previous_lo = 0;  // of the word before, when it needed a second word
      for (std::uint64_t w = 0; !(carried && plain) && w < 400'000'000; ++w) {
        const std::uint64_t word = scan.next_word();
        if (previous_lo != 0) {
          ((previous_lo + ((word * 1000) >> 32) >= (1ULL << 32)) ? carried : plain) = true;
          previous_lo = 0;
        }
        const std::uint64_t lo = (word * 1000) & 0xffffffffULL;
        if (lo > (1ULL << 32) - 1000) {
          at.push_back(w);
          previous_lo = lo;
        }
      }
      ASSERT_TRUE(carried && plain);
    }

    LubmRandom r = seed_lubm_random(seed);
    ours << "seed " << seed << "\nkey";
    for (const std::uint32_t w : r.key()) ours << ' ' << w;
    ours << '\n';
    auto line = [&](const char* name, auto value) {
      ours << name << ' ';
      if constexpr (std::is_same_v<decltype(value), std::vector<std::uint32_t>>) {
        for (std::size_t i = 0; i < value.size(); ++i) ours << (i ? "," : "") << value[i];
      } else {
        ours << value;
      }
      ours << ' ' << r.words_drawn() << '\n';
    };
    line("word", r.next_word());
    line("below1", r.uniform_below(1));
    line("count15_15", r.draw_count(15, 15));
    line("count15_25", r.draw_count(15, 25));
    line("below1000", r.uniform_below(1000));
    line("between_full", r.uniform_between(0, 0xffffffffU));
    line("distinct3_0_1", r.choose_distinct(3, 0, 1));
    line("distinct0_0_9", r.choose_distinct(0, 0, 9));
    line("distinct5_3_40", r.choose_distinct(5, 3, 40));
    line("below4294967295", r.uniform_below(0xffffffffU));
    line("between7_9", r.draw_count(7, 9));
    args += ' ' + std::to_string(seed) + ':';
    LubmRandom probe = seed_lubm_random(seed);
    for (const std::uint64_t w : at) {
      ASSERT_LE(probe.words_drawn(), w);
      while (probe.words_drawn() < w) (void)probe.next_word();
      const std::uint32_t value = probe.uniform_below(1000);
      ours << "at " << w << ' ' << value << ' ' << probe.words_drawn() - w << '\n';
      args += std::to_string(w) + ',';
    }
  }

  const auto theirs = run_command("python3 " + oracle + args);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(ours.str(), *theirs);
}

TEST(LubmRandom, SameSeedSameWordsAndBlocksAheadChangeNothing) {
  LubmRandom a = seed_lubm_random(7);
  LubmRandom b = seed_lubm_random(7);
  const ChaChaKey key = lubm_key_from_seed(7);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const std::uint32_t w = a.next_word();
    ASSERT_EQ(w, b.next_word());
    ASSERT_EQ(w, chacha_block(key, i / 16, 0, 12)[i % 16]) << "word " << i;
  }
}

TEST(LubmRandomDeathTest, EmptyRangeStopsTheProcess) {
  LubmRandom r = seed_lubm_random(0);
  EXPECT_DEATH((void)r.uniform_below(0), "cannot sample empty range");
  EXPECT_DEATH((void)r.uniform_between(5, 4), "cannot sample empty range");
}

}  // namespace
}  // namespace zinq::test_data
