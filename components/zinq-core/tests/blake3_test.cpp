#include "zinq/core/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "blake3_internal.hpp"

namespace zinq::core::blake3_detail {

// The kernel's name in the test's name rather than a byte dump.
void PrintTo(Backend backend, std::ostream* os) {
  switch (backend) {
    case Backend::kPortable: *os << "portable"; return;
    case Backend::kSse41: *os << "sse4.1"; return;
    case Backend::kAvx2: *os << "avx2"; return;
    case Backend::kAvx512: *os << "avx512"; return;
  }
  *os << "backend " << static_cast<int>(backend);
}

}  // namespace zinq::core::blake3_detail

namespace zinq::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The input pattern of the published BLAKE3 test vectors.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The key and context of the published test vectors.
constexpr std::string_view kKeyText = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

Blake3Key test_key() {
  Blake3Key key;
  std::copy(kKeyText.begin(), kKeyText.end(), key.begin());
  return key;
}

enum class Mode { kHash, kKeyed, kDeriveKey };

Blake3Hasher hasher_for(Mode mode) {
  switch (mode) {
    case Mode::kKeyed: return Blake3Hasher::keyed(test_key());
    case Mode::kDeriveKey: return Blake3Hasher::derive_key(kContext);
    case Mode::kHash: break;
  }
  return Blake3Hasher();
}

Bytes xof(const Blake3Hasher& hasher, std::size_t len, std::uint64_t seek = 0) {
  Bytes out(len);
  hasher.finalize_xof(out, seek);
  return out;
}

Bytes one_shot(Mode mode, std::span<const std::uint8_t> data, std::size_t out_len) {
  Blake3Hasher hasher = hasher_for(mode);
  hasher.update(data);
  return xof(hasher, out_len);
}

// The published vectors' lengths, plus an input that ends exactly on a large subtree.
const std::size_t kOracleLengths[] = {0,    1,    63,   64,        65,           1023,
                                      1024, 1025, 2048, 3072, 1u << 20, (1u << 20) + 1};

// ---- against b3sum ----

class Blake3Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("b3sum --version > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
    dir_ = fs::temp_directory_path() / ("zinq-blake3-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write(dir_ / "key", std::span(reinterpret_cast<const std::uint8_t*>(kKeyText.data()),
                                  kKeyText.size()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void write(const fs::path& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }

  // b3sum's hex output for `data` in `mode`, `out_len` bytes long.
  std::optional<std::string> b3sum(Mode mode, std::span<const std::uint8_t> data,
                                   std::size_t out_len) {
    const fs::path input = dir_ / "input";
    write(input, data);
    std::string cmd = "b3sum --no-names -l " + std::to_string(out_len);
    if (mode == Mode::kKeyed) cmd += " --keyed";
    if (mode == Mode::kDeriveKey) cmd += " --derive-key '" + std::string(kContext) + "'";
    cmd += " '" + input.string() + "'";
    if (mode == Mode::kKeyed) cmd += " < '" + (dir_ / "key").string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  fs::path dir_;
};

TEST_F(Blake3Oracle, AllModesAndLengthsMatchB3sum) {
  // 131 bytes reach into a third output block, so the root counter is exercised.
  constexpr std::size_t kLongOut = 131;
  for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
    for (std::size_t len : kOracleLengths) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", length " +
                   std::to_string(len));
      const Bytes data = pattern(len);
      auto expected = b3sum(mode, data, kLongOut);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(hex(one_shot(mode, data, kLongOut)), *expected);

      Blake3Hasher hasher = hasher_for(mode);
      hasher.update(data);
      EXPECT_EQ(hex(hasher.finalize()), expected->substr(0, 2 * kBlake3OutLen));
    }
  }
}

TEST_F(Blake3Oracle, OneShotFormsMatchB3sum) {
  const Bytes data = pattern(5000);
  EXPECT_EQ(hex(blake3(data)), b3sum(Mode::kHash, data, 32));
  EXPECT_EQ(hex(blake3(std::string_view(reinterpret_cast<const char*>(data.data()),
                                        data.size()))),
            b3sum(Mode::kHash, data, 32));
  EXPECT_EQ(hex(blake3_keyed(test_key(), data)), b3sum(Mode::kKeyed, data, 32));
  EXPECT_EQ(hex(blake3_derive_key(kContext, data)), b3sum(Mode::kDeriveKey, data, 32));
}

// ---- incremental hashing and extendable output ----

TEST(Blake3, IncrementalUpdatesEqualOneShot) {
  // Piece sizes straddle block, chunk and subtree boundaries; cycling through them puts the
  // cuts at ever different offsets.
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {63, 2}, {64}, {65}, {1023}, {1024}, {1025}, {1024, 1}, {7, 4096, 1},
      {4096}, {16384}, {65536}, {65537, 3}, {200000, 1}};
  for (std::size_t len : {std::size_t{3072}, std::size_t{20000}, std::size_t{1} << 20,
                          (std::size_t{1} << 20) + 1}) {
    const Bytes data = pattern(len);
    for (Mode mode : {Mode::kHash, Mode::kKeyed}) {
      const Bytes expected = one_shot(mode, data, 64);
      for (const auto& sizes : splits) {
        SCOPED_TRACE("length " + std::to_string(len) + ", first piece " +
                     std::to_string(sizes[0]));
        Blake3Hasher hasher = hasher_for(mode);
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < len; ++i) {
          std::size_t take = std::min(sizes[i % sizes.size()], len - pos);
          hasher.update(std::span(data).subspan(pos, take));
          pos += take;
        }
        EXPECT_EQ(xof(hasher, 64), expected);
      }
    }
  }
}

TEST(Blake3, FinalizeForkAndReset) {
  const Bytes data = pattern(70000);
  const auto first = std::span(data).first(33000);
  const auto rest = std::span(data).subspan(33000);

  Blake3Hasher hasher = Blake3Hasher::derive_key(kContext);
  hasher.update(first);
  // Finalizing leaves the hasher usable, and a copy runs on independently.
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, first));
  Blake3Hasher fork = hasher;
  hasher.update(rest);
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, data));
  EXPECT_EQ(fork.finalize(), blake3_derive_key(kContext, first));

  // Reset keeps the mode.
  hasher.reset();
  hasher.update(rest);
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, rest));
}

TEST(Blake3, XofSeekEqualsSliceOfLongerOutput) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{5000}}) {
    Blake3Hasher hasher = Blake3Hasher::keyed(test_key());
    hasher.update(pattern(len));
    const Bytes full = xof(hasher, 1000);
    for (std::size_t seek : {0, 1, 63, 64, 65, 127, 128, 500, 999}) {
      for (std::size_t n : {1, 31, 64, 200}) {
        std::size_t take = std::min(n, full.size() - seek);
        EXPECT_EQ(xof(hasher, take, seek),
                  Bytes(full.begin() + static_cast<std::ptrdiff_t>(seek),
                        full.begin() + static_cast<std::ptrdiff_t>(seek + take)))
            << "input " << len << ", seek " << seek << ", length " << n;
      }
    }
  }
}

// ---- the SIMD kernels against the portable one ----

using blake3_detail::Backend;

class Blake3Backends : public ::testing::TestWithParam<Backend> {
 protected:
  void TearDown() override { blake3_detail::reset_backend(); }
};

TEST_P(Blake3Backends, EqualToPortable) {
  if (!blake3_detail::backend_supported(GetParam()))
    GTEST_SKIP() << "this CPU or build lacks the kernel";
  // Lengths that leave every possible remainder of a batch of 4, 8 and 16 chunks, partial
  // chunks and partial blocks at the end, and subtrees of every size.
  std::vector<std::size_t> lengths = {0, 1, 1024, 1025, 2049, 4097, 64 * 1024, 64 * 1024 + 1,
                                      (1u << 20) + 1, 3 * 1024 * 1024 + 555};
  for (std::size_t chunks = 2; chunks <= 33; ++chunks) lengths.push_back(chunks * 1024 + 31);
  const Bytes data = pattern(3 * 1024 * 1024 + 555);
  for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
    for (std::size_t len : lengths) {
      const auto input = std::span(data).first(len);
      blake3_detail::force_backend(Backend::kPortable);
      const Bytes expected = one_shot(mode, input, 40);
      blake3_detail::force_backend(GetParam());
      EXPECT_EQ(one_shot(mode, input, 40), expected)
          << "mode " << static_cast<int>(mode) << ", length " << len;
      // Pieces that start off chunk boundaries reach the kernels with odd counters.
      Blake3Hasher hasher = hasher_for(mode);
      for (std::size_t pos = 0; pos < len; pos += 5000)
        hasher.update(input.subspan(pos, std::min<std::size_t>(5000, len - pos)));
      EXPECT_EQ(xof(hasher, 40), expected)
          << "in pieces, mode " << static_cast<int>(mode) << ", length " << len;
    }
  }
}

TEST_P(Blake3Backends, CounterCarriesIntoHighWord) {
  if (!blake3_detail::backend_supported(GetParam()))
    GTEST_SKIP() << "this CPU or build lacks the kernel";
  // Chunk counters pass 2^32 only beyond 4 TiB of input, so the batch kernels are called
  // directly: lanes on both sides of the carry must see their own high word.
  constexpr std::size_t kChunks = 37;
  const Bytes data = pattern(kChunks * kBlake3ChunkLen);
  const blake3_detail::WideBatch batch{data.data(), kChunks, kBlake3ChunkLen, 16,
                                       blake3_detail::kIvPlain, (std::uint64_t{1} << 32) - 5,
                                       true, 0, blake3_detail::kChunkStart,
                                       blake3_detail::kChunkEnd};
  Bytes expected(kChunks * kBlake3OutLen);
  blake3_detail::hash_wide_portable(batch, expected.data());
  blake3_detail::force_backend(GetParam());
  Bytes got(kChunks * kBlake3OutLen);
  blake3_detail::active_kernel()(batch, got.data());
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Blake3Backends,
                         ::testing::Values(Backend::kSse41, Backend::kAvx2, Backend::kAvx512),
                         [](const auto& kernel) {
                           switch (kernel.param) {
                             case Backend::kSse41: return std::string("Sse41");
                             case Backend::kAvx2: return std::string("Avx2");
                             case Backend::kAvx512: return std::string("Avx512");
                             case Backend::kPortable: break;
                           }
                           return std::string("Portable");
                         });

}  // namespace
}  // namespace zinq::core
