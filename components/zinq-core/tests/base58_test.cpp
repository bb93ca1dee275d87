#include <zinq/core/base58.hpp>
#include <zinq/core/multibase.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base58btc_encode(raw), text);
    EXPECT_EQ(base58btc_decode(text).value(), raw) << text;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+", "1\xff"}) {
    EXPECT_FALSE(base58btc_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base58btc_decode("ab0").error(), "invalid base58btc character '0' at offset 2");
}

TEST(MultibaseTest, Bases) {
  // "yes mani !" in the multibase test vectors.
  const auto expected = bytes_of("yes mani !");
  for (const char* text :
       {"z7paNL19xttacUY", "f796573206d616e692021", "F796573206D616E692021", "bpfsxgidnmfxgsibb",
        "BPFSXGIDNMFXGSIBB", "cpfsxgidnmfxgsibb", "meWVzIG1hbmkgIQ",
        "MeWVzIG1hbmkgIQ==", "ueWVzIG1hbmkgIQ", "UeWVzIG1hbmkgIQ=="}) {
    auto decoded = multibase_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, expected) << text;
  }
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
