// The store's files as outside tools see them.
#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "zinq/zivurerav/custody_store.hpp"
#include "zinq/zivurerav/pack_entry.hpp"
#include "zinq/zivurerav/workspace_hash.hpp"

namespace zinq::zivurerav {
namespace {

using testing::run;
using testing::shell_quote;

// A segment's name is its id in decimal, zero-padded to six digits and simply longer from 1000000
// up; the last case is the largest 32-bit id. Each name must also parse back to its id.
TEST(StoreLayoutTest, SegmentFileNames) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "000000.zqpk"}, {7, "000007.zqpk"}, {42, "000042.zqpk"},
      {999'999, "999999.zqpk"}, {1'000'000, "1000000.zqpk"}, {4'294'967'295, "4294967295.zqpk"}};
  for (const auto& [id, name] : cases) {
    EXPECT_EQ(packfile_file_name(id), name);
    EXPECT_EQ(parse_packfile_file_name(name), id);
  }
  // The parser takes only the exact spelling the writer makes, so one id has one name: 42 with
  // five or seven digits is refused, as are a further suffix, a non-digit and a number past 32
  // bits.
  for (const char* other : {"00042.zqpk", "0000042.zqpk", "000042.zqpk.compact", "metadata",
                            "00004x.zqpk", "99999999999.zqpk"}) {
    EXPECT_EQ(parse_packfile_file_name(other), std::nullopt) << other;
  }
}

TEST(StoreLayoutTest, WorkspaceDirectoryIsNamedByB3sumOfTheId) {
  if (!testing::have_tool("b3sum")) GTEST_SKIP() << "b3sum (Debian b3sum) is not installed";
  // An id that looks like a relative path and one with a non-ASCII letter show that only the hash
  // of the id's bytes reaches the path.
  for (const std::string id : {"urn:zinq:workspace:4f1d7c3a-9f2e-4a5b-8c6d-0e1f2a3b4c5d",
                               "../../etc", "urn:zinq:wallet:ü"}) {
    // printf %s adds no newline, which would otherwise be hashed along with the id.
    auto digest = run("printf %s " + shell_quote(id) + " | b3sum --no-names");
    ASSERT_TRUE(digest);
    // The 32-byte digest is 64 hex digits; the cut drops the newline b3sum prints after them.
    const std::string expected = digest->substr(0, 64);
    EXPECT_EQ(workspace_hash_hex(workspace_hash(id)), expected);
    EXPECT_EQ(workspace_dir_path("/root", workspace_hash(id)),
              std::filesystem::path("/root") / expected.substr(0, 2) / expected.substr(2, 2) /
                  expected);
  }
}

// An entry cut out of its segment with dd decodes with the zstd tool to the stored bytes.
TEST(StoreLayoutTest, AnEntryCutOutWithDdDecodesWithZstd) {
  if (!testing::have_tool("zstd") || !testing::have_tool("dd")) {
    GTEST_SKIP() << "zstd (Debian zstd) or dd is not installed";
  }
  testing::TempDir dir;
  auto store = CustodyStore::open(dir.path());
  ASSERT_TRUE(store);
  const std::string ws = "urn:zinq:workspace:dd";
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto data = testing::random_bytes(3000 + i * 1000, i);
    // This has to come before cid_of, since the content id must match the bytes actually stored.
    for (std::size_t j = 0; j < data.size(); j += 3) data[j] = 'a';  // some redundancy
    ASSERT_TRUE(store->store_put_block(ws, "w", testing::cid_of(data), data));
    blocks.push_back(std::move(data));
  }
  auto engine = store->open_workspace_engine(workspace_hash(ws));
  ASSERT_TRUE(engine);
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto cid = testing::cid_of(blocks[i]);
    auto record = (*engine)->index().meta_get(cid);
    // The outer check is for a failed lookup, the inner one for a CID the index doesn't hold.
    ASSERT_TRUE(record && record->has_value());
    const PackLocation& at = (*record)->pack_location;
    const auto segment = (*engine)->dir() / packfile_file_name(at.packfile_id);
    // With bs=1, skip and count are in bytes, so the index's offset can be used as it stands.
    auto header = run("dd if=" + shell_quote(segment.string()) + " bs=1 skip=" +
                      std::to_string(at.offset) + " count=4 status=none");
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, "ZQBK");
    // The zstd frame starts right after the fixed-length header, and compressed_len counts the
    // frame alone. The shell reports the status of zstd, the last command in the pipe.
    auto decoded = run("dd if=" + shell_quote(segment.string()) + " bs=1 skip=" +
                       std::to_string(at.offset + kPackHeaderLen) + " count=" +
                       std::to_string(at.compressed_len) + " status=none | zstd -d -c");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::vector<std::uint8_t>(decoded->begin(), decoded->end()), blocks[i]);
  }
}

}  // namespace
}  // namespace zinq::zivurerav
