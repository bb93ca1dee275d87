// The stored form of a block against outside oracles: AES-256-SIV from python3-cryptography
// (associated data 16 zero bytes) and the content id from `b3sum`, for 0 B, 1 B, 4 KiB and
// 512 KiB; then what decryption must refuse.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zinq/custodian_client/block_client.hpp"

namespace zinq::custodian_client {
namespace {

// Feeds repeatable plaintexts through encrypt_block, compute_block_cid and decrypt_block and
// compares the stored bytes with what outside programs print. The helpers make a fixed key and
// payload, spill bytes to a temporary file for those programs to read, and return a shell
// command's standard output untrimmed. A command whose pipe cannot be opened yields an empty
// string, so the comparison in the test fails.
std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17, and at i = 37 the sum 262 wraps to 6. All 64 bytes
// differ, so mixing up parts of the key would change the result.
security::Secret64 test_key() {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return security::Secret64(std::span<const std::uint8_t, 64>(bytes));
}

// A xorshift generator with a fixed seed: equal sizes give equal bytes, which the determinism
// check relies on. The seed must not be zero, or every byte would be zero.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

class TempFile {
 public:
  explicit TempFile(std::span<const std::uint8_t> bytes) {
    // A writable array, because mkstemp replaces the X characters in place; path_ is taken only
    // afterwards.
    char tmpl[] = "/tmp/zinq-block-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    (void)::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BlockCodec, StoredFormEqualsPythonAesSivAndCidEqualsB3sum) {
  const bool have_python =
      std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0;
  const bool have_b3sum = std::system("b3sum --version >/dev/null 2>&1") == 0;
  // One oracle is enough to run; each comparison below is guarded by its own flag.
  if (!have_python && !have_b3sum) GTEST_SKIP() << "python3-cryptography and b3sum not installed";
  const auto key = test_key();
  const security::BlockCipher cipher(key);
  const std::string script = std::string(ZINQ_TEST_DATA_DIR) + "/aes_siv.py";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{524288}}) {
    const auto plaintext = pattern(size);
    auto stored = encrypt_block(cipher, plaintext);
    ASSERT_TRUE(stored.has_value());
    // Storing adds 16 bytes, so even the empty block is stored as 16.
    ASSERT_EQ(stored->size(), size + 16);
    if (have_python) {
      TempFile in(plaintext);
      // The output is compared exactly, so the script must print the hex digits without a trailing
      // newline.
      EXPECT_EQ(hex(*stored), run_command("/usr/bin/python3 " + script + " " + hex(key.view()) +
                                          " " + in.path()))
          << size << " bytes";
    }
    if (have_b3sum) {
      TempFile out(*stored);
      // The first 64 characters are the 32-byte hash in hex; the cut drops the newline after it.
      EXPECT_EQ(blockstore::cid_hex(compute_block_cid(*stored)),
                run_command("b3sum --no-names " + out.path()).substr(0, 64))
          << size << " bytes";
    }
    auto back = decrypt_block(cipher, *stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(BlockCodec, DecryptionRefusesShortAlteredAndForeignBlocks) {
  const security::BlockCipher cipher(test_key());
  const security::BlockCipher other(security::Secret64::random());
  const auto stored = *encrypt_block(cipher, pattern(100));
  EXPECT_EQ(*encrypt_block(cipher, pattern(100)), stored);  // deterministic
  EXPECT_NE(*encrypt_block(other, pattern(100)), stored);
  // Anything under 16 bytes cannot hold the part that encryption adds.
  for (std::size_t n = 0; n < 16; ++n) {
    auto r = decrypt_block(cipher, std::span(stored).first(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(std::holds_alternative<core::SecurityError::Decryption>(r.error().value)) << n;
  }
  // The 116 stored bytes have 928 bits. Since 37 is odd, the position within the byte varies: bit
  // 37 is byte 4, mask 0x20. The flips reach both the first 16 bytes and the rest.
  for (std::size_t bit = 0; bit < stored.size() * 8; bit += 37) {
    auto flipped = stored;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(decrypt_block(cipher, flipped).has_value()) << "bit " << bit;
  }
  EXPECT_FALSE(decrypt_block(other, stored).has_value());
}

}  // namespace
}  // namespace zinq::custodian_client
