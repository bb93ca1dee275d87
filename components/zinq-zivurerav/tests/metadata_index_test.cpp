/*
 * Checks the index's record format and its behaviour on a real LMDB environment. The format tests
 * encode one sample record and compare the bytes with python3-cbor2, with hand-written CBOR and
 * with the encoder that cuts records from a shared shape, so these ways of producing a record must
 * agree byte for byte. The index tests each open an index in a fresh temporary directory, write
 * through it and read back through it, through the on-disk count or through LMDB's command-line
 * tools. Tests that need an external tool skip when it is not installed.
 */
#include "zinq/zivurerav/metadata_index.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace zinq::zivurerav {
namespace {

using namespace std::chrono_literals;
using testing::random_bytes;
using testing::run;
using testing::shell_quote;

Instant at_seconds(std::int64_t s, std::chrono::nanoseconds sub = 0ns) {
  return Instant(std::chrono::seconds(s)) + sub;
}

// The hash is chosen to mix CBOR integer widths: bytes below 24 (0, 8, 16) take one byte, the
// others two, with 0x00 and 0xff at the ends. The two times differ in precision, so their texts
// must come out as ".500Z" and ".123456789Z". The expected values in the tests below repeat these
// numbers, so a change here has to be carried into them.
CustodyMetadata sample_record() {
  WorkspaceHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 8);
  hash[0] = 0x00;
  hash[31] = 0xff;
  return CustodyMetadata{
      .workspace_id = "urn:zinq:workspace:x",
      .wallet_did = "did:key:z6Mkwallet",
      .origin = {BlockOrigin::Local{}},
      .location = {BlockLocation::Local{}},
      .block_size = 4096,
      .pack_location = {hash, 3, 70000, 300},
      .first_stored = at_seconds(1'700'000'000, 500ms),
      .last_accessed = at_seconds(1'700'000'000, 123'456'789ns),
      .access_count = 2,
      .status = {BlockStatus::Live{}},
  };
}

// The record's bytes against python3-cbor2's encoding of the same map.
TEST(CustodyMetadataTest, EncodesAsTheCborMapThatCbor2Writes) {
  auto python = testing::python_with("cbor2");
  if (!python) GTEST_SKIP() << "python3 with cbor2 (Debian python3-cbor2) is not installed";
  // cbor2 writes map keys in the order the dict holds them, so this comparison fixes the order of
  // the fields as well as their values. A variant without data is a plain text such as "Live"; one
  // with data is a map of one key. The whole-second deletion time has no fraction in its text.
  const std::string script = R"(
import cbor2, sys
h = [i * 8 for i in range(32)]; h[0] = 0; h[31] = 255
def rec(status, origin, location):
    return {"workspace_id": "urn:zinq:workspace:x", "wallet_did": "did:key:z6Mkwallet",
            "origin": origin, "location": location, "block_size": 4096,
            "pack_location": {"workspace_hash": h, "packfile_id": 3, "offset": 70000,
                              "compressed_len": 300},
            "first_stored": "2023-11-14T22:13:20.500Z",
            "last_accessed": "2023-11-14T22:13:20.123456789Z", "access_count": 2,
            "status": status}
print(cbor2.dumps(rec("Live", "Local", "Local")).hex())
print(cbor2.dumps(rec({"Deleted": {"deleted_at": "2023-11-14T22:13:20Z"}},
                      {"Remote": "peer"}, {"Delegated": "node"})).hex())
)";
  // The script prints one line of hex for each record, live first, which is why the encoded
  // records are joined below with a newline after each one.
  auto expected = run(*python + " -c " + shell_quote(script));
  ASSERT_TRUE(expected);
  CustodyMetadata live = sample_record();
  CustodyMetadata deleted = live;
  deleted.status = {BlockStatus::Deleted{at_seconds(1'700'000'000)}};
  deleted.origin = {BlockOrigin::Remote{"peer"}};
  deleted.location = {BlockLocation::Delegated{"node"}};
  EXPECT_EQ(hex_encode_lower(encode_custody_metadata(live)) + "\n" +
                hex_encode_lower(encode_custody_metadata(deleted)) + "\n",
            *expected);
  for (const CustodyMetadata& r : {live, deleted}) {
    EXPECT_EQ(decode_custody_metadata(encode_custody_metadata(r)), r);
  }
}

TEST(CustodyMetadataTest, ReaderTakesAByteStringHashAndRefusesBadRecords) {
  CustodyMetadata record = sample_record();
  std::vector<std::uint8_t> bytes = encode_custody_metadata(record);
  std::string hex = hex_encode_lower(bytes);
  // Builds the sample record by hand, with the hash as a CBOR byte string instead of the array of
  // integers the encoder writes. The map head has to match the number of pairs that follow, 9
  // without the status and 10 with it, so that dropping the field leaves well-formed CBOR and the
  // refusal comes from the missing field.
  auto as_bytes_record = [&](bool drop_status, std::size_t hash_len) {
    protocol::CborWriter w;
    w.map_head(drop_status ? 9 : 10);
    w.text("workspace_id"); w.text(record.workspace_id);
    w.text("wallet_did"); w.text(record.wallet_did);
    w.text("origin"); w.text("Local");
    w.text("location"); w.text("Local");
    w.text("block_size"); w.unsigned_int(record.block_size);
    w.text("pack_location"); w.map_head(4);
    w.text("workspace_hash");
    w.bytes(std::span(record.pack_location.workspace_hash).first(hash_len));
    w.text("packfile_id"); w.unsigned_int(3);
    w.text("offset"); w.unsigned_int(70000);
    w.text("compressed_len"); w.unsigned_int(300);
    w.text("first_stored"); w.text("2023-11-14T22:13:20.500Z");
    w.text("last_accessed"); w.text("2023-11-14T22:13:20.123456789Z");
    w.text("access_count"); w.unsigned_int(2);
    if (!drop_status) { w.text("status"); w.text("Live"); }
    return w.take();
  };
  EXPECT_EQ(decode_custody_metadata(as_bytes_record(false, 32)), record);
  // One byte short of the 32 that a workspace hash holds: the reader must refuse it with a Read
  // error, not pad it.
  auto short_hash = decode_custody_metadata(as_bytes_record(false, 31));
  ASSERT_FALSE(short_hash);
  EXPECT_TRUE(short_hash.error().get_if<ZivureravError::Read>());
  auto no_status = decode_custody_metadata(as_bytes_record(true, 32));
  ASSERT_FALSE(no_status);
  EXPECT_NE(no_status.error().to_string().find("status"), std::string::npos);
  // 0x00 and 0xff inside the 32-item array: one byte 00, two bytes 18 ff.
  EXPECT_NE(hex.find("6e776f726b73706163655f6861736898200008"), std::string::npos);
  // Near the end of the array, item 30 is 30 * 8 = 240, written 18 f0, and item 31 is 18 ff. The
  // 6b after them is the head of the 11-character text "packfile_id".
  EXPECT_NE(hex.find("18f018ff6b"), std::string::npos);
}

// A batch's records cut from one shared record: each integer that differs from record to
// record, through a head of every width (1, 2, 3, 5 and, for the 64-bit ones, 9 bytes) with
// the others fixed, under shared records of every kind, gives the whole encoder's bytes; so
// do shared records whose texts hold the very bytes the cut looks for, which are encoded whole
// instead while the plain ones are cut.
TEST(CustodyMetadataTest, AShapeEncodesEachRecordAsTheWholeEncoderDoes) {
  CustodyMetadata live = sample_record();
  CustodyMetadata deleted = live;
  deleted.status = {BlockStatus::Deleted{at_seconds(1'700'000'000)}};
  deleted.origin = {BlockOrigin::Remote{"peer"}};
  deleted.location = {BlockLocation::Delegated{"node"}};
  CustodyMetadata marked = live;  // the block_size and offset marks inside its texts
  // 0x1b is the CBOR head of an unsigned integer with eight bytes to follow, so each text holds
  // exactly what its mark looks like when encoded as an integer. A search for the mark would then
  // find it in the text too.
  marked.workspace_id = std::string("\x1b\x9e\x37\x79\xb9\x7f\x4a\x7c\x15", 9);
  marked.wallet_did = std::string("\x1b\xc2\xb2\xae\x3d\x27\xd4\xeb\x4f", 9);
  CustodyMetadata empty_texts = live;
  empty_texts.workspace_id.clear();
  empty_texts.wallet_did.clear();
  struct Values {
    std::uint64_t block_size;
    std::uint32_t packfile_id;
    std::uint64_t offset;
    std::uint32_t compressed_len;
  };
  // One value for each head width: 5 fits in the head byte, 200 takes 2 bytes in all, 60000 takes
  // 3, 70000 takes 5 and 1 << 33 takes 9.
  constexpr std::uint64_t kWidths[] = {5, 200, 60000, 70000, std::uint64_t{1} << 33};
  std::vector<Values> values = {
      {0, 0, 0, 0},
      {~std::uint64_t{0}, 0xffffffff, ~std::uint64_t{0}, 0xffffffff},
      {0x9e3779b97f4a7c15, 0x85ebca6b, 0xc2b2ae3d27d4eb4f, 0xd6e8feb5},  // the marks
  };
  for (const std::uint64_t w : kWidths) {
    const auto narrow = static_cast<std::uint32_t>(w);
    values.push_back({w, 9, 9, 9});
    values.push_back({9, 9, w, 9});
    // 1 << 33 becomes 0 when cut to 32 bits, so it is tried only for the 64-bit block_size and
    // offset. The other four widths give four rows each, which makes 3 + 4 * 4 + 2 = 21 rows.
    if (narrow != w) continue;
    values.push_back({9, narrow, 9, 9});
    values.push_back({9, 9, 9, narrow});
  }
  struct Case {
    const CustodyMetadata& shared;
    bool cut;
  };
  for (const Case& c : {Case{live, true}, Case{deleted, true}, Case{marked, false},
                        Case{empty_texts, true}}) {
    // One shape serves all the rows of its shared record, so anything left over from one encode
    // would show up as a mismatch in a later row.
    const CustodyRecordShape shape(c.shared);
    EXPECT_EQ(shape.cut(), c.cut) << c.shared.workspace_id;
    for (const Values& v : values) {
      CustodyMetadata whole = c.shared;
      whole.block_size = v.block_size;
      whole.pack_location.packfile_id = v.packfile_id;
      whole.pack_location.offset = v.offset;
      whole.pack_location.compressed_len = v.compressed_len;
      EXPECT_EQ(hex_encode_lower(shape.encode(v.block_size, v.packfile_id, v.offset,
                                              v.compressed_len)),
                hex_encode_lower(encode_custody_metadata(whole)))
          << c.shared.workspace_id << " " << v.block_size << " " << v.packfile_id << " "
          << v.offset << " " << v.compressed_len;
    }
  }
}

class MetadataIndexTest : public ::testing::Test {
 protected:
  MetadataIndex open() {
    auto index = MetadataIndex::open(dir_.path());
    EXPECT_TRUE(index) << index.error().to_string();
    return std::move(*index);
  }
  // A new directory for each test, so each starts with an empty index. As a fixture member it
  // outlives the indexes, which are locals of the test bodies and close before it is destroyed.
  testing::TempDir dir_;
};

TEST_F(MetadataIndexTest, TouchCountsAndLookupSeesOnlyLiveRecords) {
  MetadataIndex index = open();
  std::vector<std::uint8_t> live_key(32, 1), dead_key(32, 2), missing(32, 3);
  CustodyMetadata record = sample_record();
  ASSERT_TRUE(index.meta_put(live_key, record));
  record.status = {BlockStatus::Deleted{at_seconds(1)}};
  ASSERT_TRUE(index.meta_put(dead_key, record));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index.meta_update(live_key));
  // Touching a key that has no record succeeds and must not create one; the lookup of the same key
  // below stays empty.
  ASSERT_TRUE(index.meta_update(missing));
  auto touched = index.meta_get(live_key);
  ASSERT_TRUE(touched && touched->has_value());
  // The sample starts at 2, and three touches make 5: a get already includes touches that have
  // only been counted so far.
  EXPECT_EQ((*touched)->access_count, 5u);
  EXPECT_GT((*touched)->last_accessed, sample_record().last_accessed);
  auto absent = index.meta_get(missing);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Only the lookup filters by status. A get, the scan and the on-disk count still include the
  // deleted record, hence the 2 in both counts.
  EXPECT_EQ(index.meta_lookup(live_key), true);
  EXPECT_EQ(index.meta_lookup(dead_key), false);
  EXPECT_TRUE(index.meta_get(dead_key)->has_value());
  EXPECT_EQ(index.meta_scan_all(), 2u);
  EXPECT_EQ(MetadataIndex::count_on_disk(dir_.path()), 2u);

  // Counted touches reach the disk when the index closes, and a rewrite of the record
  // starts its count again.
  { MetadataIndex closing = std::move(index); }
  std::optional<MetadataIndex> reopened(open());
  EXPECT_EQ((*reopened->meta_get(live_key))->access_count, 5u);
  // This touch is still pending when the record is rewritten. The count must then be the 2 of the
  // new record; 3 would mean the old touch had been carried over.
  ASSERT_TRUE(reopened->meta_update(live_key));
  ASSERT_TRUE(reopened->meta_put(live_key, sample_record()));
  EXPECT_EQ((*reopened->meta_get(live_key))->access_count, 2u);
}

TEST_F(MetadataIndexTest, ListingsFollowKeyOrderAndBatchesApplyWhole) {
  MetadataIndex index = open();
  std::vector<KeyedRecord> records;
  // The keys go in unsorted, so the sorted listing below has to come from the index. All four are
  // odd, which puts every record in packfile 8 at first.
  for (std::uint8_t k : {9, 3, 7, 1}) {
    CustodyMetadata r = sample_record();
    r.pack_location.packfile_id = k % 2 ? 8 : 9;
    r.pack_location.offset = k;
    records.push_back({{k}, r});
  }
  // Moves the record with key 7 to packfile 9, making it the only one that the listing of that
  // packfile may return.
  records[2].record.pack_location.packfile_id = 9;
  ASSERT_TRUE(index.meta_put_many(records));
  auto all = index.meta_list_all();
  ASSERT_TRUE(all);
  std::vector<std::uint8_t> keys;
  for (const auto& r : *all) keys.push_back(r.key[0]);
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{1, 3, 7, 9}));
  auto in_nine = index.meta_list_packfile(9);
  ASSERT_TRUE(in_nine);
  ASSERT_EQ(in_nine->size(), 1u);
  EXPECT_EQ(in_nine->front().key, std::vector<std::uint8_t>{7});

  // One batch rewrites key 1, the first in key order, and deletes keys 3 and 9. Keys 1 and 7
  // remain, so the scan gives 2.
  std::vector<KeyedRecord> writes = {(*all)[0]};
  writes[0].record.pack_location.offset = 1234;
  std::vector<std::vector<std::uint8_t>> deletes = {{3}, {9}};
  ASSERT_TRUE(index.meta_apply_batch(writes, deletes));
  EXPECT_EQ(index.meta_scan_all(), 2u);
  EXPECT_EQ((*index.meta_get(std::vector<std::uint8_t>{1}))->pack_location.offset, 1234u);
}

// Far more than the initial 64 MiB map: the map grows and every record stays readable.
TEST_F(MetadataIndexTest, AFullMapGrowsInsteadOfFailing) {
  MetadataIndex index = open();
  const std::uint64_t initial = index.map_size();
  CustodyMetadata record = sample_record();
  record.wallet_did = std::string(200'000, 'w');  // large values fill the map quickly
  // 400 records of 200,000 bytes come to about 80 MB, against a map of about 67 MB. Each batch
  // adds some 20 MB, so the limit is met part of the way through the puts, with records already
  // stored.
  const int kRecords = 400;
  for (int batch = 0; batch < kRecords / 100; ++batch) {
    std::vector<KeyedRecord> records;
    for (int i = 0; i < 100; ++i) {
      int n = batch * 100 + i;
      // The number is split with its high byte first, which keeps the keys distinct and in
      // insertion order. Record 299 gets the key {1, 0x2b}, the one touched after the growth.
      const auto hi = static_cast<std::uint8_t>(n >> 8), lo = static_cast<std::uint8_t>(n);
      records.push_back({{hi, lo}, record});
    }
    auto put = index.meta_put_many(records);
    ASSERT_TRUE(put) << put.error().to_string();
  }
  EXPECT_GT(index.map_size(), initial);
  EXPECT_EQ(index.meta_scan_all(), static_cast<std::uint64_t>(kRecords));
  ASSERT_TRUE(index.meta_update(std::vector<std::uint8_t>{1, 0x2b}));
  // Reopened, the grown map is kept.
  MetadataIndex reopened = std::move(index);
  // Counted by directory path and not through the index handle, which is still alive here, so the
  // reader on this path has to cope with the grown map as well.
  EXPECT_EQ(MetadataIndex::count_on_disk(dir_.path()), static_cast<std::uint64_t>(kRecords));
}

// A batch far larger than one commit's share: every record lands, the later of two records
// of one key wins even when the batch's order puts them far apart, and the file stays near
// the size of the tree instead of holding a second copy of it in free pages (LMDB's own
// statistics are the measure).
TEST_F(MetadataIndexTest, LargeBatchesLandWholeWithoutCopyingTheTree) {
  MetadataIndex index = open();
  CustodyMetadata record = sample_record();
  auto batch = [&](std::size_t count, std::uint32_t seed) {
    std::vector<KeyedRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
      // The offset equals the record's position in its batch, so a later read can tell whether a
      // value stayed with its own key. The captured record is changed in place and then copied
      // into the list.
      record.pack_location.offset = i;
      records.push_back({random_bytes(32, seed + static_cast<std::uint32_t>(i)), record});
    }
    return records;
  };
  std::uint64_t held = 0;
  for (std::uint32_t b = 0; b < 20; ++b) {
    // The seeds of successive batches start 1,000,000 apart, and the large batch starts at
    // 50,000,000, so no seed is used twice. The running total in `held` relies on the keys being
    // distinct.
    auto put = index.meta_put_many(batch(kRecordsPerCommit, 1'000'000 * (b + 1)));
    ASSERT_TRUE(put) << put.error().to_string();
    held += kRecordsPerCommit;
  }
  // The extra 3 records keep the batch from being a whole multiple of one commit's share, so the
  // leftover at its end is covered too.
  std::vector<KeyedRecord> large = batch(10 * kRecordsPerCommit + 3, 50'000'000);
  const std::vector<std::uint8_t> twice = large.front().key;
  // Repeats the first key at the very end of the batch, with a different offset. The first copy
  // has offset 0, so reading back 999,999 shows that the later one won. The pair adds only one
  // record, hence the `- 1` in the total.
  large.push_back(large.front());
  large.back().record.pack_location.offset = 999'999;
  auto put = index.meta_put_many(large);
  ASSERT_TRUE(put) << put.error().to_string();
  held += large.size() - 1;
  EXPECT_EQ(index.meta_scan_all(), held);
  EXPECT_EQ((*index.meta_get(twice))->pack_location.offset, 999'999u);
  EXPECT_EQ((*index.meta_get(large[12'345].key))->pack_location.offset, 12'345u);

  // The checks on the records have already run at this point; only the measurement of the file
  // size depends on the tool.
  if (!testing::have_tool("mdb_stat")) GTEST_SKIP() << "mdb_stat (Debian lmdb-utils) is not installed";
  const std::string env = shell_quote((dir_.path() / "metadata").string());
  // Reads the number that follows a label. stoull skips the blanks before it and stops at the end
  // of the line. A missing label gives 0, which the check on `tree_pages` below turns into a
  // failure.
  auto number = [](const std::string& text, const std::string& label) -> std::uint64_t {
    auto at = text.find(label);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + label.size()));
  };
  auto info = run("mdb_stat -e " + env);
  auto tree = run("mdb_stat -s blocks " + env);
  ASSERT_TRUE(info && tree);
  const std::uint64_t used = number(*info, "Number of pages used: ");
  // The sample records are small enough to be stored inside leaf pages, so branch and leaf pages
  // together make up the tree.
  const std::uint64_t tree_pages =
      number(*tree, "Branch pages: ") + number(*tree, "Leaf pages: ");
  ASSERT_GT(tree_pages, 0u) << *tree;
  // One transaction for the whole batch copies nearly every leaf: about twice the tree.
  EXPECT_LT(used, tree_pages * 3 / 2) << *info << *tree;
}

// LMDB's own tools read the environment: the database "blocks" with one entry per record,
// keyed by the CID bytes, valued by the CBOR record.
TEST_F(MetadataIndexTest, LmdbToolsSeeTheRecords) {
  if (!testing::have_tool("mdb_stat") || !testing::have_tool("mdb_dump")) {
    GTEST_SKIP() << "mdb_stat / mdb_dump (Debian lmdb-utils) are not installed";
  }
  std::vector<std::uint8_t> key = random_bytes(32, 1);
  CustodyMetadata record = sample_record();
  {
    // The index lives in its own scope so that it is closed before the tools open the same
    // environment.
    MetadataIndex index = open();
    ASSERT_TRUE(index.meta_put(key, record));
    ASSERT_TRUE(index.meta_put(random_bytes(32, 2), record));
  }
  const std::string env = shell_quote((dir_.path() / "metadata").string());
  auto stat = run("mdb_stat -s blocks " + env);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->find("Entries: 2"), std::string::npos) << *stat;
  auto dump = run("mdb_dump -s blocks " + env);
  ASSERT_TRUE(dump);
  // mdb_dump prints each key and each value as a line of lowercase hex after one space. Searching
  // for both lines together shows that this value belongs to this key.
  EXPECT_NE(dump->find(" " + hex_encode_lower(key) + "\n " +
                       hex_encode_lower(encode_custody_metadata(record)) + "\n"),
            std::string::npos)
      << *dump;
}

}  // namespace
}  // namespace zinq::zivurerav
