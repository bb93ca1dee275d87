/*
 * Checks BLAKE3 against the b3sum program, against stored digests, and against itself under other
 * kernels, cuts and seeks. Inputs are a repeating byte pattern or seeded random bytes, and
 * hasher_for lets one test body run in plain, keyed and derive-key mode. force_backend picks the
 * kernel for the calls that follow, not for one hasher, so the order of forcing, hashing and
 * resetting matters throughout; the parametrised fixtures reset it in TearDown. Tests that need
 * b3sum or a kernel the CPU lacks are skipped.
 */
#include "zinq/core/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blake3_internal.hpp"

namespace zinq::core::blake3_detail {

// The kernel's name in the test's name rather than a byte dump.
void PrintTo(Backend backend, std::ostream* os) {
  // googletest finds PrintTo by argument-dependent lookup, so it must stay in Backend's namespace.
  // With no default label the compiler can warn about a new enumerator, which until then prints as
  // a number.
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
  // 251 is prime, so the pattern does not line up with blocks or chunks: the second chunk starts
  // at 1024 % 251 = 20, not at 0. Mixed-up chunks therefore hold different bytes.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first, as b3sum prints it: 0xAF becomes "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The key and context of the published test vectors.
constexpr std::string_view kKeyText = "whats the Elvish word for friend";
// run_b3sum puts this text between single quotes in a shell command, so it must not hold a single
// quote itself.
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

Blake3Key test_key() {
  Blake3Key key;
  // The text is 32 characters, the length of a BLAKE3 key. std::copy checks no bounds, so a longer
  // text would write past the key.
  std::copy(kKeyText.begin(), kKeyText.end(), key.begin());
  return key;
}

// Failure messages print these as numbers: 0 is plain, 1 keyed and 2 derive-key.
enum class Mode { kHash, kKeyed, kDeriveKey };

Blake3Hasher hasher_for(Mode mode) {
  switch (mode) {
    case Mode::kKeyed: return Blake3Hasher::keyed(test_key());
    case Mode::kDeriveKey: return Blake3Hasher::derive_key(kContext);
    // Plain hashing leaves the switch and takes the default constructor below.
    case Mode::kHash: break;
  }
  return Blake3Hasher();
}

// `seek` is a byte offset into the output stream. The hasher is const here, so a test can read
// several stretches of output from one hasher.
Bytes xof(const Blake3Hasher& hasher, std::size_t len, std::uint64_t seek = 0) {
  Bytes out(len);
  hasher.finalize_xof(out, seek);
  return out;
}

// The whole input goes in with a single update, which makes this the reference for the tests that
// cut the input into pieces.
Bytes one_shot(Mode mode, std::span<const std::uint8_t> data, std::size_t out_len) {
  Blake3Hasher hasher = hasher_for(mode);
  hasher.update(data);
  return xof(hasher, out_len);
}

// The published vectors' lengths, plus an input that ends exactly on a large subtree, and
// inputs large enough to have their subtrees hashed side by side.
const std::size_t kOracleLengths[] = {0,    1,    63,   64,        65,
                                      1023, 1024, 1025, 2048,      3072,
                                      1u << 20, (1u << 20) + 1, (4u << 20) + 65536 + 1500};

// ---- against b3sum ----

class Blake3Oracle : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown is still called.
  void SetUp() override {
    if (std::system("b3sum --version > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zinq-blake3-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // b3sum --keyed reads the raw key from standard input, so the file holds just the 32 bytes and
    // no newline.
    write(dir_ / "key", std::span(reinterpret_cast<const std::uint8_t*>(kKeyText.data()),
                                  kKeyText.size()));
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped before creating the directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void write(const fs::path& path, std::span<const std::uint8_t> data) {
    // Opening truncates, so a short input leaves no tail of a longer one written to the same path.
    // The stream closes on return, which flushes the data before b3sum opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }

  // b3sum's hex output for `data` in `mode`, `out_len` bytes long.
  // b3sum's output over `files` in `mode`, `options` given before them; nothing when it failed.
  std::optional<std::string> run_b3sum(Mode mode, const std::string& options,
                                       const std::vector<fs::path>& files) {
    // Without names each output line is the digest alone, ready to compare with hex().
    std::string cmd = "b3sum --no-names" + options;
    if (mode == Mode::kKeyed) cmd += " --keyed";
    if (mode == Mode::kDeriveKey) cmd += " --derive-key '" + std::string(kContext) + "'";
    for (const fs::path& file : files) cmd += " '" + file.string() + "'";
    // Standard input is taken by the key in this mode, which is why the data is passed as files in
    // all modes.
    if (mode == Mode::kKeyed) cmd += " < '" + (dir_ / "key").string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A nonzero status discards what was read, so partial output is not mistaken for digests.
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
  }

  std::optional<std::string> b3sum(Mode mode, std::span<const std::uint8_t> data,
                                   std::size_t out_len) {
    const fs::path input = dir_ / "input";
    write(input, data);
    // The length is in bytes, so the text has twice as many digits. The line end is stripped below
    // because hex() writes none.
    auto out = run_b3sum(mode, " -l " + std::to_string(out_len), {input});
    while (out && !out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    return out;
  }

  // b3sum's 32-byte digests of many inputs in `mode`, from one run over one file each.
  std::optional<std::vector<std::string>> b3sum_each(Mode mode, const std::vector<Bytes>& inputs) {
    // One process serves all inputs instead of one each. The shell gets the command as a single
    // argument, which Linux caps at 128 KiB with 4 KiB pages: 2050 paths of about 35 characters
    // take some 72 kB, so many more inputs would need several runs.
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      files.push_back(dir_ / ("each-" + std::to_string(i)));
      write(files.back(), inputs[i]);
    }
    const auto out = run_b3sum(mode, "", files);
    if (!out) return std::nullopt;
    std::vector<std::string> digests;
    for (std::size_t at = 0; at < out->size();) {
      // Without a final newline find gives npos, which min turns into the end of the text, so the
      // last line still counts. Digests come out in the order of `inputs`.
      const std::size_t end = std::min(out->find('\n', at), out->size());
      digests.push_back(out->substr(at, end - at));
      at = end + 1;
    }
    return digests;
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
      // The extended output is compared in full first; the plain digest below must equal its
      // beginning.
      EXPECT_EQ(hex(one_shot(mode, data, kLongOut)), *expected);

      Blake3Hasher hasher = hasher_for(mode);
      hasher.update(data);
      // Two hex digits a byte: the default digest is the first 32 bytes of the long output, hence
      // its first 64 characters.
      EXPECT_EQ(hex(hasher.finalize()), expected->substr(0, 2 * kBlake3OutLen));
    }
  }
}

TEST_F(Blake3Oracle, OneShotFormsMatchB3sum) {
  // 5000 bytes are four full chunks and 904 bytes of a fifth, so the one-shot functions have to
  // join chunks and end on a partial one.
  const Bytes data = pattern(5000);
  // b3sum returns an optional, and an empty one never equals a string, so a failed run fails the
  // test.
  EXPECT_EQ(hex(blake3(data)), b3sum(Mode::kHash, data, 32));
  EXPECT_EQ(hex(blake3(std::string_view(reinterpret_cast<const char*>(data.data()),
                                        data.size()))),
            b3sum(Mode::kHash, data, 32));
  EXPECT_EQ(hex(blake3_keyed(test_key(), data)), b3sum(Mode::kKeyed, data, 32));
  EXPECT_EQ(hex(blake3_derive_key(kContext, data)), b3sum(Mode::kDeriveKey, data, 32));
}

// Every length up to two chunks and a byte, random bytes rather than the vectors' pattern, in
// every mode and on every kernel this CPU runs: the one-block compression of short inputs, the
// hasher's buffered blocks and the first parents all against b3sum.
TEST_F(Blake3Oracle, RandomInputsOfEveryShortLengthMatchB3sumOnEveryKernel) {
  constexpr std::size_t kMaxLength = 2049;
  std::mt19937 random(97);
  // The index is the input's length, with the empty input at 0; the comparisons below rely on it.
  std::vector<Bytes> inputs(kMaxLength + 1);
  for (std::size_t len = 0; len <= kMaxLength; ++len) {
    inputs[len].resize(len);
    for (std::uint8_t& b : inputs[len]) b = static_cast<std::uint8_t>(random());
  }
  using blake3_detail::Backend;
  for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
    // b3sum's answer does not depend on the kernel forced here, so one run for each mode serves
    // all the kernels.
    const auto expected = b3sum_each(mode, inputs);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), inputs.size());
    for (Backend backend : {Backend::kPortable, Backend::kSse41, Backend::kAvx2,
                            Backend::kAvx512}) {
      // An unsupported kernel is passed over instead of skipping the test, so the others are still
      // checked.
      if (!blake3_detail::backend_supported(backend)) continue;
      blake3_detail::force_backend(backend);
      for (std::size_t len = 0; len <= kMaxLength; ++len) {
        const Bytes& input = inputs[len];
        const Blake3Digest got = mode == Mode::kHash    ? blake3(input)
                                 : mode == Mode::kKeyed ? blake3_keyed(test_key(), input)
                                                        : blake3_derive_key(kContext, input);
        // ASSERT stops at the first wrong length; a broken kernel would otherwise report thousands
        // of failures.
        ASSERT_EQ(hex(got), (*expected)[len])
            << "one-shot, mode " << static_cast<int>(mode) << ", backend "
            << static_cast<int>(backend) << ", length " << len;
        // The same input again through a hasher object, since the one-shot functions may take
        // another path for short inputs.
        ASSERT_EQ(hex(one_shot(mode, input, kBlake3OutLen)), (*expected)[len])
            << "hasher, mode " << static_cast<int>(mode) << ", backend "
            << static_cast<int>(backend) << ", length " << len;
      }
    }
    blake3_detail::reset_backend();
  }
}

// ---- incremental hashing and extendable output ----

TEST(Blake3, IncrementalUpdatesEqualOneShot) {
  // Piece sizes straddle block, chunk and subtree boundaries; cycling through them puts the
  // cuts at ever different offsets.
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {63, 2}, {64}, {65}, {1023}, {1024}, {1025}, {1024, 1}, {7, 4096, 1},
      {4096}, {16384}, {65536}, {65537, 3}, {200000, 1}};
  for (std::size_t len : {std::size_t{3072}, std::size_t{20000}, std::size_t{1} << 20,
                          (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) + 70000}) {
    const Bytes data = pattern(len);
    for (Mode mode : {Mode::kHash, Mode::kKeyed}) {
      // Asking for 64 bytes compares more of the output than the 32-byte digest would.
      const Bytes expected = one_shot(mode, data, 64);
      for (const auto& sizes : splits) {
        SCOPED_TRACE("length " + std::to_string(len) + ", first piece " +
                     std::to_string(sizes[0]));
        Blake3Hasher hasher = hasher_for(mode);
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < len; ++i) {
          // The sizes repeat in turn and the last piece is cut to fit: {7, 4096, 1} cuts at 7,
          // 4103, 4104, 4111 and so on.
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
  // 33000 bytes are 32 full chunks and 232 bytes, so the copy below is taken with a chunk half
  // done.
  const auto first = std::span(data).first(33000);
  const auto rest = std::span(data).subspan(33000);

  Blake3Hasher hasher = Blake3Hasher::derive_key(kContext);
  hasher.update(first);
  // Finalizing leaves the hasher usable, and a copy runs on independently.
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, first));
  Blake3Hasher fork = hasher;
  hasher.update(rest);
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, data));
  // Checked after the original has taken in more data: state shared between the two would show up
  // here.
  EXPECT_EQ(fork.finalize(), blake3_derive_key(kContext, first));

  // Reset keeps the mode.
  hasher.reset();
  hasher.update(rest);
  // The expected value covers `rest` alone in derive-key mode, so leftovers of the earlier data or
  // a fall back to plain hashing would both fail.
  EXPECT_EQ(hasher.finalize(), blake3_derive_key(kContext, rest));
}

TEST(Blake3, XofSeekEqualsSliceOfLongerOutput) {
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{5000}}) {
    Blake3Hasher hasher = Blake3Hasher::keyed(test_key());
    hasher.update(pattern(len));
    // One long read from offset 0 is the reference; the reads below must be slices of it.
    const Bytes full = xof(hasher, 1000);
    for (std::size_t seek : {0, 1, 63, 64, 65, 127, 128, 500, 999}) {
      for (std::size_t n : {1, 31, 64, 200}) {
        // Cut to what the reference holds: at seek 999 a request for 31 bytes becomes 1.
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
  // Runs after a failed or skipped test too, so a forced kernel does not leak into the next one.
  void TearDown() override { blake3_detail::reset_backend(); }
};

TEST_P(Blake3Backends, EqualToPortable) {
  if (!blake3_detail::backend_supported(GetParam()))
    GTEST_SKIP() << "this CPU or build lacks the kernel";
  // Lengths that leave every possible remainder of a batch of 4, 8 and 16 chunks, partial
  // chunks and partial blocks at the end, and subtrees of every size.
  std::vector<std::size_t> lengths = {0, 1, 1024, 1025, 2049, 4097, 64 * 1024, 64 * 1024 + 1,
                                      (1u << 20) + 1, 3 * 1024 * 1024 + 555};
  // The extra 31 bytes make the last chunk a partial block. Counts from 2 to 33 meet each
  // remainder of 16 twice.
  for (std::size_t chunks = 2; chunks <= 33; ++chunks) lengths.push_back(chunks * 1024 + 31);
  // As long as the largest entry of `lengths`, since first(len) must not reach past the data.
  const Bytes data = pattern(3 * 1024 * 1024 + 555);
  for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
    for (std::size_t len : lengths) {
      const auto input = std::span(data).first(len);
      blake3_detail::force_backend(Backend::kPortable);
      const Bytes expected = one_shot(mode, input, 40);
      // This stays in force for the rest of the round, so the hasher fed in pieces below runs on
      // the tested kernel as well.
      blake3_detail::force_backend(GetParam());
      EXPECT_EQ(one_shot(mode, input, 40), expected)
          << "mode " << static_cast<int>(mode) << ", length " << len;
      // Pieces that start off chunk boundaries reach the kernels with odd counters.
      Blake3Hasher hasher = hasher_for(mode);
      // 5000 is 4 * 1024 + 904, so the second update starts inside a chunk.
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
  // The counter starts at 2^32 - 5: chunks 0 to 4 have high word 0, and chunk 5 is the first with
  // high word 1 and low word 0. That falls inside a batch of 4, 8 or 16 lanes.
  const blake3_detail::WideBatch batch{data.data(), kChunks, kBlake3ChunkLen, 16,
                                       blake3_detail::kIvPlain, (std::uint64_t{1} << 32) - 5,
                                       true, 0, blake3_detail::kChunkStart,
                                       blake3_detail::kChunkEnd};
  Bytes expected(kChunks * kBlake3OutLen);
  // The portable function is called by name, so it needs no forcing; active_kernel below follows
  // force_backend.
  blake3_detail::hash_wide_portable(batch, expected.data());
  blake3_detail::force_backend(GetParam());
  Bytes got(kChunks * kBlake3OutLen);
  blake3_detail::active_kernel()(batch, got.data());
  EXPECT_EQ(got, expected);
}

// ---- every backend, every short length ----

// Digests of the published vectors' input pattern, as b3sum prints them (the empty input's
// plain hash is the published af1349b9...): lengths around the block and chunk edges, for the
// plain, keyed and derive-key modes.
struct KnownDigest {
  std::size_t length;
  std::string_view hash, keyed, derive_key;
};
// No length here may exceed kShortMax, because the test takes its inputs from a pattern of that
// size.
constexpr KnownDigest kKnownDigests[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b",
     "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37ae",
     "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98",
     "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e6",
     "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee",
     "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72",
     "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a8"},
    {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d",
     "c64200ae7dfaf35577ac5a9521c47863fb71514a3bcad18819218b818de85818",
     "c91c090ceee3a3ac81902da31838012625bbcd73fcb92e7d7e56f78deba4f0c3"},
    {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef",
     "b04fe15577457267ff3b6f3c947d93be581e7e3a4b018679125eaf86f6a628ec",
     "81720f34452f58a0120a58b6b4608384b5c51d11f39ce97161a0c0e442ca0225"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    {2100, "f579688439a79043a5c6005c88874549656bb2d868c93cf01ca658727be70232",
     "23c232412011ccb4657015fcb970d10d59d971c39d506d3df233ed928f3a86a2",
     "85e578e2b41ff0704d6995650806b21f2e9789c90d0caac959c1e6ddf6e8383f"},
};

// Two full chunks and 52 bytes, so the short tests also cover a tree with more than one parent.
constexpr std::size_t kShortMax = 2100;

// The portable kernels' answers, fed one byte at a time: every block then passes through the
// hasher's buffer and the single-block compression, none through the short-input path.
const std::vector<Blake3Digest>& portable_bytewise_digests() {
  // Built once, on the first call; the index is the input's length. The builder changes the forced
  // kernel and resets it, so a caller must force its own kernel afterwards.
  static const std::vector<Blake3Digest> digests = [] {
    blake3_detail::force_backend(Backend::kPortable);
    const Bytes data = pattern(kShortMax);
    std::vector<Blake3Digest> out;
    Blake3Hasher hasher;
    out.push_back(hasher.finalize());
    for (std::size_t len = 1; len <= kShortMax; ++len) {
      // One hasher grows by a byte at a time and is finalized at each length, which works because
      // finalizing leaves it usable.
      hasher.update(std::span(data).subspan(len - 1, 1));
      out.push_back(hasher.finalize());
    }
    blake3_detail::reset_backend();
    return out;
  }();
  return digests;
}

class Blake3EveryBackend : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (!blake3_detail::backend_supported(GetParam()))
      GTEST_SKIP() << "this CPU or build lacks the kernel";
    (void)portable_bytewise_digests();
    // Has to come after the call above: on its first run that call resets the kernel, which would
    // leave the test on the default one.
    blake3_detail::force_backend(GetParam());
  }
  void TearDown() override { blake3_detail::reset_backend(); }
};

TEST_P(Blake3EveryBackend, EveryLengthUpTo2100EqualsPortable) {
  const Bytes data = pattern(kShortMax);
  // SetUp has already built this table, so fetching it does not disturb the forced kernel.
  const auto& expected = portable_bytewise_digests();
  for (std::size_t len = 0; len <= kShortMax; ++len) {
    const auto input = std::span(data).first(len);
    ASSERT_EQ(blake3(input), expected[len]) << "one-shot, length " << len;
    Blake3Hasher hasher;
    hasher.update(input);
    ASSERT_EQ(hasher.finalize(), expected[len]) << "one update, length " << len;
    // Pieces of 13 bytes leave the hasher's buffer at every offset of a block.
    Blake3Hasher pieces;
    // 13 and 64 share no factor, so 64 pieces, 832 bytes, start at each offset of a block once.
    for (std::size_t pos = 0; pos < len; pos += 13)
      pieces.update(input.subspan(pos, std::min<std::size_t>(13, len - pos)));
    ASSERT_EQ(pieces.finalize(), expected[len]) << "13-byte pieces, length " << len;
  }
}

TEST_P(Blake3EveryBackend, KnownDigestsInEveryMode) {
  const Bytes data = pattern(kShortMax);
  for (const KnownDigest& known : kKnownDigests) {
    const auto input = std::span(data).first(known.length);
    SCOPED_TRACE("length " + std::to_string(known.length));
    // Stored digests catch an error that all the kernels share, which comparing them with the
    // portable one cannot.
    EXPECT_EQ(hex(blake3(input)), known.hash);
    EXPECT_EQ(hex(blake3_keyed(test_key(), input)), known.keyed);
    EXPECT_EQ(hex(blake3_derive_key(kContext, input)), known.derive_key);
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
      const std::string_view want = mode == Mode::kHash    ? known.hash
                                    : mode == Mode::kKeyed ? known.keyed
                                                           : known.derive_key;
      // The one-shot functions were checked above; this sends the same input through a hasher.
      EXPECT_EQ(hex(one_shot(mode, input, kBlake3OutLen)), want)
          << "hasher, mode " << static_cast<int>(mode);
    }
  }
}

TEST_P(Blake3EveryBackend, XofAtSeeksEqualsPortable) {
  const Bytes data = pattern(kShortMax);
  for (std::size_t len : {0, 1, 64, 65, 1000, 1024, 1025, 2100}) {
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
      Blake3Hasher hasher = hasher_for(mode);
      hasher.update(std::span(data).first(len));
      // Output comes in 64-byte blocks, so 2^38 + 5 is byte 5 of block 2^32, where the block
      // counter no longer fits in 32 bits. From seek 63 the 150 bytes touch four blocks: 1, 64, 64
      // and 21 bytes.
      for (std::uint64_t seek : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{63},
                                 std::uint64_t{64}, std::uint64_t{100},
                                 (std::uint64_t{1} << 38) + 5}) {
        const Bytes got = xof(hasher, 150, seek);
        blake3_detail::force_backend(Backend::kPortable);
        // The same hasher is read twice and its input was taken in before the switch, so only the
        // output step runs on the portable kernel here.
        const Bytes want = xof(hasher, 150, seek);
        // Puts the tested kernel back for the next seek and the next hasher.
        blake3_detail::force_backend(GetParam());
        EXPECT_EQ(got, want) << "length " << len << ", mode " << static_cast<int>(mode)
                             << ", seek " << seek;
      }
    }
  }
}

TEST_P(Blake3EveryBackend, ManyAtOnceEqualsOneByOne) {
  const Bytes data = pattern(kShortMax + 500);
  // Every length up to 2100 at once, longest first so that the grouping by length reorders.
  std::vector<std::span<const std::uint8_t>> inputs;
  // The test comes before the decrement, so the unsigned counter runs from 2100 down to 0 and
  // stops without wrapping into the loop.
  for (std::size_t len = kShortMax + 1; len-- > 0;) inputs.push_back(std::span(data).first(len));
  std::vector<Blake3Digest> got(inputs.size());
  // Digests must come back in the order of `inputs`, whatever order they are hashed in: got[0]
  // belongs to the 2100-byte input.
  blake3_many(inputs, got);
  const auto& expected = portable_bytewise_digests();
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ASSERT_EQ(got[i], expected[inputs[i].size()]) << "length " << inputs[i].size();

  // Batches that leave every size of last group, of inputs that differ in content, not only in
  // length, with lengths mixed inside each group.
  for (std::size_t count : {1, 2, 3, 4, 5, 7, 15, 16, 17, 33}) {
    inputs.clear();
    // Input 2 starts at 26 with 778 bytes, input 3 at 39 with 67. Input 0 is empty, and the
    // largest start and length, 250 and 1099, stay within the data.
    for (std::size_t i = 0; i < count; ++i)
      inputs.push_back(std::span(data).subspan(i * 13 % 251, (i * 389) % 1100));
    // Clears the previous batch's digests, so an entry left unwritten cannot pass by chance.
    got.assign(count, Blake3Digest{});
    blake3_many(inputs, got);
    // The expected values come from the portable one-shot function; the tested kernel is forced
    // again before the next batch.
    blake3_detail::force_backend(Backend::kPortable);
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(got[i], blake3(inputs[i])) << count << " inputs, input " << i;
    blake3_detail::force_backend(GetParam());
  }
}

// googletest allows only letters, digits and underscores in these names, so the "sse4.1" that
// PrintTo writes cannot serve here.
std::string kernel_name(const ::testing::TestParamInfo<Backend>& kernel) {
  switch (kernel.param) {
    case Backend::kSse41: return "Sse41";
    case Backend::kAvx2: return "Avx2";
    case Backend::kAvx512: return "Avx512";
    case Backend::kPortable: break;
  }
  return "Portable";
}

// The portable kernel is included because these tests also hold it to the stored digests. Kernels
// the CPU lacks are listed too and skip themselves in SetUp.
INSTANTIATE_TEST_SUITE_P(AllKernels, Blake3EveryBackend,
                         ::testing::Values(Backend::kPortable, Backend::kSse41, Backend::kAvx2,
                                           Backend::kAvx512),
                         kernel_name);

// The portable kernel is left out, since these tests would compare it with itself.
INSTANTIATE_TEST_SUITE_P(Kernels, Blake3Backends,
                         ::testing::Values(Backend::kSse41, Backend::kAvx2, Backend::kAvx512),
                         kernel_name);

}  // namespace
}  // namespace zinq::core
