#include <zinq/storage/bloom_filter.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zinq::storage {
namespace {

using blockstore::TermId;

TermId id_from(std::uint64_t n) {
  TermId id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

TEST(BloomFilter, SizeIsOneBytePerIdAndAtLeastEight) {
  for (std::uint64_t n = 0; n <= 8; ++n) EXPECT_EQ(bloom_new(n).bits.size(), 8u) << n;
  EXPECT_EQ(bloom_new(9).bits.size(), 9u);
  EXPECT_EQ(bloom_new(257).bits.size(), 257u);
  EXPECT_EQ(bloom_new(0).probes, 6u);
}

TEST(BloomFilter, InsertedIdsAreMembersAndFewOthersAre) {
  BloomFilter filter = bloom_new(1000);
  for (std::uint64_t i = 0; i < 1000; ++i) bloom_insert(filter, id_from(i));
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_TRUE(bloom_may_contain(filter, id_from(i)));
  int false_positives = 0;
  for (std::uint64_t i = 1000; i < 11000; ++i) false_positives += bloom_may_contain(filter, id_from(i));
  EXPECT_LT(false_positives, 500);  // about 2 % expected with 8 bits and 6 probes per id
}

TEST(BloomFilter, ZeroByteFilterIgnoresInserts) {
  BloomFilter filter = bloom_from_bytes({});
  bloom_insert(filter, id_from(1));
  EXPECT_TRUE(filter.bits.empty());
  EXPECT_TRUE(bloom_may_contain(filter, id_from(1)));
}

// The probe positions from BLAKE3 as b3sum computes it: h1 = bytes 0-7, h2 = bytes 8-15 | 1,
// little endian, positions h1 + i*h2 mod 8m.
TEST(BloomFilter, ProbesFollowDoubleHashingOfTheBlake3Digest) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  const TermId id = id_from(0x0123456789abcdefULL);
  const auto path = std::filesystem::temp_directory_path() / "zinq-bloom-probe.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(id.bytes.data()), 16);
  std::string hex;
  if (FILE* pipe = ::popen(("b3sum --no-names -l 16 '" + path.string() + "'").c_str(), "r")) {
    std::array<char, 64> buffer{};
    if (std::fgets(buffer.data(), buffer.size(), pipe)) hex = buffer.data();
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  ASSERT_GE(hex.size(), 32u);
  auto word = [&](int start) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | std::stoul(hex.substr(start + 2 * i, 2), nullptr, 16);
    return v;
  };
  std::uint64_t h1 = word(0);
  const std::uint64_t h2 = word(16) | 1;
  BloomFilter expected = bloom_new(9);  // 72 bits
  for (int i = 0; i < 6; ++i) {
    const std::uint64_t b = h1 % 72;
    expected.bits[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    h1 += h2;
  }
  BloomFilter filter = bloom_new(9);
  bloom_insert(filter, id);
  EXPECT_EQ(filter, expected);
}

// Each probe position follows from the one before without a division of its own: the bits set
// must be the positions (h1 + i*h2) mod 2^64 mod 8m taken one by one, for filters of sizes
// that do and do not divide 2^64 and seeds whose sums wrap at once, late or never.
TEST(BloomFilter, ProbesOfSeedsAreTheDoubleHashingPositions) {
  const std::uint64_t kTop = ~std::uint64_t{0};
  const BloomSeeds seeds[] = {
      {0, 1},
      {1, 1},
      {kTop, 1},                              // wraps at the first step
      {kTop - 5, 3},                          // wraps at the second step
      {0x8000000000000000ULL, 0x8000000000000001ULL},
      {0x0123456789abcdefULL, kTop},          // wraps at every step
      {0xfedcba9876543210ULL, 0x9e3779b97f4a7c15ULL},
      {12345, 0x00000000ffffffffULL},         // never wraps
  };
  const std::uint64_t sizes[] = {8, 9, 257, 300, 1000, 4096, 524'271};
  for (const std::uint64_t bytes : sizes) {
    for (const BloomSeeds& s : seeds) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, h1 " << s.h1 << ", h2 " << s.h2);
      BloomFilter expected = bloom_new(bytes);
      const std::uint64_t m = bytes * 8;
      for (std::uint64_t i = 0; i < kBloomProbes; ++i) {
        const std::uint64_t b = (s.h1 + i * s.h2) % m;
        expected.bits[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
      }
      BloomFilter filter = bloom_new(bytes);
      bloom_insert_seeds(filter, s);
      EXPECT_EQ(filter, expected);
    }
  }
  // An id's own seeds set what inserting the id sets.
  for (std::uint64_t n : {0ULL, 7ULL, 0xffffffffffffffffULL}) {
    BloomFilter by_id = bloom_new(300);
    BloomFilter by_seeds = bloom_new(300);
    bloom_insert(by_id, id_from(n));
    bloom_insert_seeds(by_seeds, bloom_seeds(id_from(n)));
    EXPECT_EQ(by_id, by_seeds) << n;
    EXPECT_TRUE(bloom_may_contain(by_seeds, id_from(n))) << n;
  }
}

}  // namespace
}  // namespace zinq::storage
