/*
 * Checks a workspace master key's hex text and the file that holds a workspace's head. The first
 * test parses a table of texts with parse_wmk_hex, expecting either the 32 bytes or an exact
 * error, and writes the bytes back with wmk_to_hex. The second writes a head into a fresh
 * temporary directory, reads it back, and then uses a directory that was never created to see what
 * the read and the write report. The tests share no state.
 */
#include <zinq/workspaces/master_key.hpp>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <zinq/runtime/runtime.hpp>
#include <zinq/workspaces/head_file.hpp>

namespace zinq::workspaces {
namespace {

TEST(MasterKey, HexTextsReadAndWrite) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Each pair of digits spells its own index (00, 01, up to 1f), so the loop below can compare
  // byte i with i.
  const std::string good = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string with_g = good;
  // The length stays 64, so the text gets past the length check and fails on the digit.
  with_g[10] = 'g';
  std::string accented = good.substr(0, 62) + "\xc3\xa9";  // 64 bytes, one non-ASCII character
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {good, ""},
      {upper, ""},
      {good.substr(0, 63), "invalid WMK hex length: expected 64, got 63"},
      {good + "0", "invalid WMK hex length: expected 64, got 65"},
      {"", "invalid WMK hex length: expected 64, got 0"},
      {with_g, "invalid hex in WMK: invalid digit found in string"},
      {accented, "invalid hex in WMK: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto key = parse_wmk_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.text;
      // Both the lower-case and the upper-case text must give these same bytes.
      for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(key->view()[i], i);
      // The writer gives lower case, so the upper-case text comes back as `good`, not as it was
      // typed.
      EXPECT_EQ(wmk_to_hex(*key), good);
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error(), c.error);
    }
  }
  const WorkspaceMasterKey random = WorkspaceMasterKey::random();
  EXPECT_EQ(parse_wmk_hex(wmk_to_hex(random)).value(), random);
}

TEST(HeadFile, ReadsBackWhatWasWrittenAndReportsMissingFiles) {
  runtime::Runtime rt(1);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zinq-head-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // A directory left by an earlier run with the same name could hold an old head file, so it goes
  // first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string head(64, 'a');
  ASSERT_TRUE(rt.block_on(write_workspace_head_file(dir, head)).value().has_value());
  EXPECT_EQ(rt.block_on(read_workspace_head_file(dir)).value().value(), head);

  auto missing = rt.block_on(read_workspace_head_file(dir / "gone")).value();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find((dir / "gone" / "head").string()), std::string::npos) << missing.error();
  auto unwritable = rt.block_on(write_workspace_head_file(dir / "gone", head)).value();
  ASSERT_FALSE(unwritable.has_value());
  // Only the start is compared, because the text after the path is not fixed here; the write must
  // fail and not create the directory.
  EXPECT_TRUE(unwritable.error().starts_with("failed to write head file: file write error: " +
                                             (dir / "gone").string()))
      << unwritable.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zinq::workspaces
