#include <zinq/blockstore/utf8.hpp>

#include <gtest/gtest.h>

#include <string>

namespace zinq::blockstore::utf8_test {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Expected values from Python's UTF-8 codec: `b.decode("utf-8", "replace")` for the lossy text,
// and the start and length of the first UnicodeDecodeError ("unexpected end of data" being the
// incomplete case).
TEST(Utf8, FaultsAndReplacementsFollowMaximalSubparts) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in;
    std::string lossy;
    std::optional<Utf8Fault> fault;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", std::nullopt},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", std::nullopt},
      {"\xff", r, Utf8Fault{0, 1}},
      {"\xe2(\xa1", r + "(" + r, Utf8Fault{0, 1}},
      {"a\xe2\x82", "a" + r, Utf8Fault{1, std::nullopt}},
      {"\xed\xa0\x80x", r + r + r + "x", Utf8Fault{0, 1}},
      {"\xf0\x90\x80", r, Utf8Fault{0, std::nullopt}},
      {"\xf4\x90\x80\x80", r + r + r + r, Utf8Fault{0, 1}},
      {"\xc0\xaf", r + r, Utf8Fault{0, 1}},
      {"a\xf0\x90\x80" "b", "a" + r + "b", Utf8Fault{1, 3}},
      // Around runs of eight ASCII bytes, which are passed over at once.
      {"abcdefgh\xc3\xa9ijklmnop", "abcdefgh\xc3\xa9ijklmnop", std::nullopt},
      {"0123456789abcdef\xf0\x9f\x98\x80xyz", "0123456789abcdef\xf0\x9f\x98\x80xyz",
       std::nullopt},
      {"abcdefgh\x80ijklmnop", "abcdefgh" + r + "ijklmnop", Utf8Fault{8, 1}},
      {"abcdefghijklmno\xff", "abcdefghijklmno" + r, Utf8Fault{15, 1}},
      {"abcdefg\xe2\x82", "abcdefg" + r, Utf8Fault{7, std::nullopt}},
      {"\xff" "abcdefghij\xfeklmnopqrs", r + "abcdefghij" + r + "klmnopqrs", Utf8Fault{0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(bytes_of(c.in)), c.lossy) << c.in;
    const auto fault = check_utf8(bytes_of(c.in));
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.in;
    if (fault) {
      EXPECT_EQ(fault->valid_up_to, c.fault->valid_up_to) << c.in;
      EXPECT_EQ(fault->error_len, c.fault->error_len) << c.in;
    }
  }
  EXPECT_EQ(Utf8Fault(4, 1).to_string(), "invalid utf-8 sequence of 1 bytes from index 4");
  EXPECT_EQ(Utf8Fault(2, std::nullopt).to_string(), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace zinq::blockstore::utf8_test
