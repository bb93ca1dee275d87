/*
 * Checks the base58 and multibase codecs against fixed vectors and against a Python script. The
 * base58 tests go both ways, encoding bytes and decoding the text back, while the multibase test
 * only decodes. Failure cases also compare the exact message, so rewording an error in the codec
 * means changing it here. The comparison with Python is skipped where no interpreter is found.
 */
#include <zinq/core/base58.hpp>
#include <zinq/core/multibase.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.hpp"

namespace zinq::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Vectors of the base58 draft (draft-msporny-base58) and of common practice.
TEST(Base58Test, KnownVectors) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, ""},
      {bytes_of("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {bytes_of("The quick brown fox jumps over the lazy dog."),
       "USm3fpXnKG5EUBx2ndxBDMPVciP5hGey2Jh4NDv6gmeo1LkMeiKrLJUUBk6Z"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
      {{0x00}, "1"},
      {{0xFF}, "5Q"},
  };
  // Leading zero bytes each become a '1', and 0xFF is 4 * 58 + 23, the digits '5' and 'Q'.
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base58btc_encode(raw), text);
    EXPECT_EQ(base58btc_decode(text).value(), raw) << text;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+", "1\xff"}) {
    EXPECT_FALSE(base58btc_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base58btc_decode("ab0").error(), "invalid base58btc character '0' at offset 2");
}

// Every length from 0 to 70 bytes (the limbs and five-digit chunks fall at every offset), with
// and without leading zero bytes, against Python's own big integers.
TEST(Base58Test, AgreesWithPythonOnEveryLength) {
  const auto python = testing::find_python();
  if (!python) GTEST_SKIP() << "no python3";
  // The fixed seed gives the same cases on each run, so a failure can be repeated.
  std::mt19937 rng(58);
  std::vector<std::vector<std::uint8_t>> cases;
  for (std::size_t len = 0; len <= 70; ++len) {
    // Variant 0 keeps the random bytes; 1 zeroes the first byte, 2 the first half and 3 the last
    // byte.
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<std::uint8_t> raw(len);
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
      if (variant == 1 && len > 0) raw[0] = 0;
      if (variant == 2) std::fill(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(len / 2), 0);
      if (variant == 3 && len > 0) raw.back() = 0;
      cases.push_back(raw);
    }
  }
  std::string input;
  for (const auto& raw : cases) {
    for (auto b : raw) input += "0123456789abcdef"[b >> 4], input += "0123456789abcdef"[b & 15];
    // The '-' keeps the line of an empty input from being blank; the script cuts it off again.
    input += "-\n";
  }
  // The integer loses leading zero bytes, so the script counts them apart: 00 00 01 gives "11" and
  // then "2".
  const std::string script = R"(import sys
A = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
for line in sys.stdin:
    b = bytes.fromhex(line.strip()[:-1])
    n, s = int.from_bytes(b, 'big'), ''
    while n:
        n, r = divmod(n, 58)
        s = A[r] + s
    print('1' * (len(b) - len(b.lstrip(b'\0'))) + s + '-')
)";
  const auto out = testing::run_python(*python, script, input);
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (const auto& raw : cases) {
    std::string expect;
    ASSERT_TRUE(lines >> expect);
    expect.pop_back();  // the end mark, there so that an empty text still makes a line
    EXPECT_EQ(base58btc_encode(raw), expect) << raw.size();
    EXPECT_EQ(base58btc_decode(expect).value(), raw) << expect;
  }
}

TEST(MultibaseTest, Bases) {
  // "yes mani !" in the multibase test vectors.
  const auto expected = bytes_of("yes mani !");
  // Upper and lower case, padded and unpadded forms must all give the same ten bytes.
  for (const char* text :
       {"z7paNL19xttacUY", "f796573206d616e692021", "F796573206D616E692021", "bpfsxgidnmfxgsibb",
        "BPFSXGIDNMFXGSIBB", "cpfsxgidnmfxgsibb", "meWVzIG1hbmkgIQ",
        "MeWVzIG1hbmkgIQ==", "ueWVzIG1hbmkgIQ", "UeWVzIG1hbmkgIQ=="}) {
    auto decoded = multibase_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << text;
  }
  // "f7" holds half a byte. The base64 text ending in R leaves a set bit among the four spare
  // ones, where Q leaves zeros. The last text is one character over the limit because its prefix
  // counts too.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "empty input"},
      {"q123", "unsupported multibase prefix 'q'"},
      {"f7", "base16: invalid trailing bits"},
      {"MeWVzIG1hbmkgIQ=", "base64pad: length is not a multiple of 4"},
      {"meWVzIG1hbmkgIR", "base64: invalid trailing bits"},
      {"z" + std::string(kMaxMultibaseTextBytes, '1'), "input longer than 4096 bytes"},
  };
  for (const auto& [text, message] : failures) {
    auto decoded = multibase_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message);
  }
}

}  // namespace
}  // namespace zinq::core
