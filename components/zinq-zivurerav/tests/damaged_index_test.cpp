// What the store does with index records and entry headers that lie: a record that does not
// decode after a restart fails only the operations that meet it, and no length read from disk
// makes a get allocate more than the bytes really there.

#include "zinq/zivurerav/custody_store.hpp"

#include <lmdb.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include <zinq/telemetry/capture.hpp>

#include "store_test_support.hpp"
#include "zinq/zivurerav/pack_entry.hpp"

// The size of the largest single allocation while `g_watch` is set: a probe of what a get
// allocates. Every operator new of the test program passes through here; outside a watched
// call it only forwards to malloc.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// GCC pairs the inlined free below with the new expressions of this file and warns; both
// halves are replaced together, so the pairing is right.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zinq::zivurerav::damaged_index_test {
namespace {

using testing::lane_block;

constexpr std::string_view kWs = "urn:zinq:workspace:4f7b2c1e-0d3a-4b5c-8e9f-1a2b3c4d5e6f";
constexpr std::string_view kWallet = "did:key:z6MkwalletExample";

std::filesystem::path ws_dir(const std::filesystem::path& data_dir) {
  return workspace_dir_path(data_dir / "workspace", workspace_hash(kWs));
}

// Writes raw bytes as the value of `key` in the workspace's "blocks" database, with LMDB
// itself rather than through the index, which only ever writes records it can encode.
void put_raw_value(const std::filesystem::path& workspace_dir, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> value) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_maxdbs(env, 1), 0);
  const std::string path = (workspace_dir / kMetadataDirName).string();
  ASSERT_EQ(mdb_env_open(env, path.c_str(), 0, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, kBlocksDbName, 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
  MDB_val v{value.size(), const_cast<std::uint8_t*>(value.data())};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

void patch(const std::filesystem::path& file, std::uint64_t offset,
           std::span<const std::uint8_t> bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DamagedIndexTest, AnUndecodableRecordFailsOnlyTheOperationsThatMeetIt) {
  testing::TempDir dir;
  // With one-byte segments every further put to a lane rolls it over, so `rolled` is the only
  // block of segment 8: once its record is unreadable, nothing else names that segment.
  const StoreOptions tiny{.max_segment_bytes = 1};
  auto first = lane_block(1, 3000, 1);
  auto rolled = lane_block(1, 3000, 2);
  auto other = lane_block(2, 3000, 3);
  {
    auto store = CustodyStore::open(dir.path(), tiny);
    ASSERT_TRUE(store);
    for (const auto* b : {&first, &rolled, &other}) {
      ASSERT_TRUE(store->store_put_block(kWs, kWallet, b->cid, b->data));
    }
  }
  ASSERT_TRUE(std::filesystem::exists(ws_dir(dir.path()) / "000008.zqpk"));
  // A CBOR map of one unknown key: every field of a record is missing.
  const std::uint8_t garbage[] = {0xA1, 0x61, 'x', 0x01};
  put_raw_value(ws_dir(dir.path()), rolled.cid, garbage);

  telemetry::LogCapture log("warn");
  auto store = CustodyStore::open(dir.path(), tiny);
  ASSERT_TRUE(store);
  auto got = store->store_get_block(kWs, first.cid);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, first.data);
  EXPECT_EQ(store->store_has_block(kWs, other.cid), true);

  auto fresh = lane_block(1, 3000, 4);
  ASSERT_TRUE(store->store_put_block(kWs, kWallet, fresh.cid, fresh.data));
  got = store->store_get_block(kWs, fresh.cid);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, fresh.data);

  // The damaged record itself is reported, neither repaired nor removed.
  auto bad = store->store_get_block(kWs, rolled.cid);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("custody read error: ")) << bad.error().to_string();
  auto bad_has = store->store_has_block(kWs, rolled.cid);
  ASSERT_FALSE(bad_has);
  EXPECT_TRUE(bad_has.error().to_string().starts_with("custody read error: "));
  // Its segment is kept (its bytes are the block's only copy), and the roll-over of `fresh`
  // went to a new segment instead of appending to it.
  EXPECT_TRUE(std::filesystem::exists(ws_dir(dir.path()) / "000008.zqpk"));
  EXPECT_TRUE(std::filesystem::exists(ws_dir(dir.path()) / "000009.zqpk"));

  auto events = log.with_message("skipping undecodable block records");
  ASSERT_EQ(events.size(), 1u) << "logged once, when the workspace opens";
  EXPECT_EQ(events[0].level, telemetry::LogLevel::Warn);
  EXPECT_EQ(events[0].text("first_cid"), hex_encode_lower(rolled.cid));
  EXPECT_EQ(log.events().size(), 1u);
}

// The entry of a 4 KiB block, with one length on disk changed. Whatever the change, the get
// fails with Read and allocates nothing near the length it claims.
TEST(DamagedIndexTest, LengthsReadFromDiskAreBoundedBeforeAnythingIsAllocated) {
  constexpr std::uint32_t kHuge = 0x0FFFFFFF;  // 256 MiB
  constexpr std::uint32_t kFull = 0x01000000;  // 16 MiB: a frame a 16 MiB block may have
  struct Case {
    const char* name;
    std::optional<std::uint32_t> header_len;  // the entry header's length field := this
    std::optional<std::uint32_t> record_len;  // the record's compressed_len := this
    std::optional<std::uint64_t> block_size;  // the record's block_size := this
    std::string_view error;
  };
  const Case cases[] = {
      {"header says more than the record", kHuge, std::nullopt, std::nullopt, "differs from the record's"},
      {"record says less than the header", std::nullopt, 10, std::nullopt, "differs from the record's"},
      {"frame too large for its block", kHuge, kHuge, std::nullopt, "exceeds the block limit"},
      {"record claims a giant block", std::nullopt, std::nullopt, std::uint64_t{1} << 40, "exceeds the block limit"},
      {"a full-sized frame the segment does not hold", kFull, kFull, kMaxBlockBytes,
       "runs past the end of the segment"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto store = CustodyStore::open(dir.path());
    ASSERT_TRUE(store);
    auto block = lane_block(0, 4096, 21);
    ASSERT_TRUE(store->store_put_block(kWs, kWallet, block.cid, block.data));
    auto engine = store->open_workspace_engine(workspace_hash(kWs));
    ASSERT_TRUE(engine);
    auto record = (*engine)->index().meta_get(block.cid);
    ASSERT_TRUE(record && record->has_value());
    CustodyMetadata changed = **record;
    if (c.record_len) changed.pack_location.compressed_len = *c.record_len;
    if (c.block_size) changed.block_size = *c.block_size;
    ASSERT_TRUE((*engine)->index().meta_put(block.cid, changed));
    if (c.header_len) {
      const std::uint32_t n = *c.header_len;
      const std::uint8_t le[] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
      patch(ws_dir(dir.path()) / "000000.zqpk", 36, le);
    }

    g_largest = 0;
    g_watch = true;
    auto got = store->store_get_block(kWs, block.cid);
    g_watch = false;
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with("custody read error: ")) << c.name;
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos)
        << c.name << ": " << got.error().to_string();
    EXPECT_LT(g_largest.load(), 1u << 20) << c.name;
  }
  // And a put of a block over the limit is refused, since no get could return it.
  testing::TempDir dir;
  auto store = CustodyStore::open(dir.path());
  ASSERT_TRUE(store);
  std::vector<std::uint8_t> big(kMaxBlockBytes + 1, 0x5A);
  auto put = store->store_put_block(kWs, kWallet, testing::cid_of(big), big);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(),
            "custody write error: block of 16777217 bytes exceeds the limit of 16777216 bytes");
}

}  // namespace
}  // namespace zinq::zivurerav::damaged_index_test
