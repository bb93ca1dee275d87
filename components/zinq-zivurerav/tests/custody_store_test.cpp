#include "zinq/zivurerav/custody_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <zinq/fs/fault_injecting_file_layer.hpp>  // ScopedFileLayer
#include <zinq/fs/fs_error.hpp>

#include "step_hook.hpp"
#include "store_test_support.hpp"
#include "zinq/zivurerav/pack_entry.hpp"

namespace zinq::zivurerav::custody_store_test {
namespace {

using testing::cid_of;
using testing::lane_block;
using testing::random_bytes;

constexpr std::string_view kWs = "urn:zinq:workspace:0b0e8c3a-5f1d-4a47-9a3e-2f2d1c0b9a88";
constexpr std::string_view kWallet = "did:key:z6MkwalletExample";

class CustodyStoreTest : public ::testing::Test {
 protected:
  CustodyStore open(StoreOptions options = {}) {
    auto store = CustodyStore::open(dir_.path(), options);
    EXPECT_TRUE(store) << store.error().to_string();
    return std::move(*store);
  }
  std::filesystem::path ws_dir(std::string_view id = kWs) const {
    return workspace_dir_path(dir_.path() / "workspace", workspace_hash(id));
  }
  CustodyMetadata record_of(CustodyStore& store, std::span<const std::uint8_t> cid) {
    auto engine = store.open_workspace_engine(workspace_hash(kWs));
    auto record = (*engine)->index().meta_get(cid);
    EXPECT_TRUE(record && record->has_value());
    return **record;
  }
  // Overwrites bytes of a file in place.
  static void patch(const std::filesystem::path& file, std::uint64_t offset,
                    std::span<const std::uint8_t> bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }

  testing::TempDir dir_;
};

TEST_F(CustodyStoreTest, BlocksOfEverySizeReadBackExactly) {
  CustodyStore store = open();
  for (std::size_t size : {0uz, 1uz, 4096uz, 262144uz}) {
    auto data = random_bytes(size, static_cast<std::uint32_t>(size));
    auto cid = cid_of(data);
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
    auto got = store.store_get_block(kWs, cid);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, data) << size;
    EXPECT_EQ(store.store_has_block(kWs, cid), true);
  }
}

TEST_F(CustodyStoreTest, PutWritesTheRecordAndPicksTheLaneByFirstCidByte) {
  CustodyStore store = open();
  auto [cid, data] = lane_block(3, 100, 2);
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  CustodyMetadata record = record_of(store, cid);
  EXPECT_EQ(record.workspace_id, kWs);
  EXPECT_EQ(record.wallet_did, kWallet);
  EXPECT_EQ(record.block_size, 100u);
  EXPECT_EQ(record.pack_location.packfile_id, 3u);
  EXPECT_EQ(record.pack_location.offset, 0u);
  EXPECT_EQ(record.pack_location.workspace_hash, workspace_hash(kWs));
  EXPECT_EQ(record.first_stored, record.last_accessed);
  EXPECT_EQ(record.access_count, 0u);
  EXPECT_TRUE(record.status.is_live());
  EXPECT_EQ(std::filesystem::file_size(ws_dir() / "000003.zqpk"),
            record.pack_location.compressed_len + kPackHeaderLen);
  for (int k : {0, 1, 2, 4, 5, 6, 7}) {
    EXPECT_EQ(std::filesystem::file_size(ws_dir() / packfile_file_name(k)), 0u) << k;
  }
}

TEST_F(CustodyStoreTest, BlocksAreTakenOnlyUnderTheirOwnContentId) {
  CustodyStore store = open();
  auto data = random_bytes(64, 3);
  const auto cid = cid_of(data);
  auto other = cid_of(random_bytes(64, 4));
  const std::vector<std::uint8_t> cases[] = {
      {}, std::vector<std::uint8_t>(cid.begin(), cid.begin() + 20), other,
      [&] {
        auto longer = cid;
        longer.resize(40);
        return longer;
      }()};
  for (const auto& bad : cases) {
    auto put = store.store_put_block(kWs, kWallet, bad, data);
    ASSERT_FALSE(put) << bad.size();
    EXPECT_TRUE(put.error().get_if<ZivureravError::Write>()) << put.error().to_string();
    EXPECT_EQ(store.store_has_block(kWs, bad), false);
  }
  EXPECT_FALSE(std::filesystem::exists(ws_dir()));
  // The entry's id field holds 32 bytes: shorter ids are padded, longer ones cut.
  auto padded = pack_block_id(std::span(cid).first(20));
  EXPECT_TRUE(std::all_of(padded.begin() + 20, padded.end(), [](auto b) { return b == 0; }));
  std::vector<std::uint8_t> longer = cid;
  longer.resize(40, 0xEE);
  EXPECT_TRUE(std::ranges::equal(pack_block_id(longer), cid));
}

TEST_F(CustodyStoreTest, ASecondPutOfACidReplacesItsRecord) {
  CustodyStore store = open();
  auto [cid, data] = lane_block(1, 50, 6);
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  ASSERT_TRUE(store.store_get_block(kWs, cid));
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  CustodyMetadata record = record_of(store, cid);
  EXPECT_EQ(record.access_count, 0u);
  EXPECT_EQ(record.first_stored, record.last_accessed);
  const std::uint64_t entry = record.pack_location.compressed_len + kPackHeaderLen;
  EXPECT_EQ(record.pack_location.offset, entry);
  EXPECT_EQ(std::filesystem::file_size(ws_dir() / "000001.zqpk"), 2 * entry);
  EXPECT_EQ(store.store_get_block(kWs, cid), data);
}

TEST_F(CustodyStoreTest, ReadsOfAnUnknownWorkspaceCreateNothing) {
  CustodyStore store = open();
  auto cid = random_bytes(32, 9);
  auto got = store.store_get_block(kWs, cid);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ZivureravError(ZivureravError::BlockNotFound{hex_encode_lower(cid)}));
  EXPECT_EQ(store.store_has_block(kWs, cid), false);
  EXPECT_FALSE(std::filesystem::exists(ws_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "workspace"));
}

TEST_F(CustodyStoreTest, GetsCountAccessesAndDeletedRecordsAreNotServed) {
  CustodyStore store = open();
  auto data = random_bytes(10, 10);
  auto cid = cid_of(data);
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.store_get_block(kWs, cid));
  CustodyMetadata record = record_of(store, cid);
  EXPECT_EQ(record.access_count, 3u);
  EXPECT_GT(record.last_accessed, record.first_stored);

  record.status = {BlockStatus::Deleted{record.last_accessed}};
  auto engine = store.open_workspace_engine(workspace_hash(kWs));
  ASSERT_TRUE((*engine)->index().meta_put(cid, record));
  auto got = store.store_get_block(kWs, cid);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>());
  EXPECT_EQ(store.store_has_block(kWs, cid), false);
  EXPECT_EQ(record_of(store, cid).access_count, 3u);
}

TEST_F(CustodyStoreTest, DamagedEntriesAreReportedNotServed) {
  struct Case {
    const char* name;
    std::uint64_t at;  // offset in the entry
    std::vector<std::uint8_t> bytes;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"tombstone", 0, {'Z', 'Q', 'B', 'D'}, "custody block not found: block "},
      {"magic", 0, {'X'}, "custody read error: invalid pack entry magic at offset 0 in "},
      {"id", 10, {0xAA}, "custody read error: CID mismatch at offset 0 in "},
      {"data", 52, {0xFF, 0xFF, 0xFF, 0xFF}, "custody read error: zstd decompression failed: "},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto store = CustodyStore::open(dir.path());
    ASSERT_TRUE(store);
    auto [cid, data] = lane_block(0, 4096, 11);
    ASSERT_TRUE(store->store_put_block(kWs, kWallet, cid, data));
    patch(workspace_dir_path(dir.path() / "workspace", workspace_hash(kWs)) / "000000.zqpk", c.at,
          c.bytes);
    auto got = store->store_get_block(kWs, cid);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with(c.expected_prefix))
        << c.name << ": " << got.error().to_string();
    if (std::string_view(c.name) == "tombstone") {
      EXPECT_EQ(got.error().to_string(), "custody block not found: block " +
                                             hex_encode_lower(std::span(cid).first(8)) +
                                             "… has been tombstoned");
    }
  }
}

TEST_F(CustodyStoreTest, DecodingIsBoundedByTheRecordedSize) {
  CustodyStore store = open();
  auto data = random_bytes(1000, 13);
  auto cid = cid_of(data);
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  CustodyMetadata record = record_of(store, cid);
  record.block_size = 999;  // a record that understates the frame
  auto engine = store.open_workspace_engine(workspace_hash(kWs));
  ASSERT_TRUE((*engine)->index().meta_put(cid, record));
  auto got = store.store_get_block(kWs, cid);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("custody read error: zstd decompression failed"));
}

TEST_F(CustodyStoreTest, DropCountsFromTheIndexAlsoAfterARestart) {
  {
    CustodyStore store = open();
    for (std::uint32_t i = 0; i < 5; ++i) {
      auto data = random_bytes(10, 100 + i);
      ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_of(data), data));
    }
    EXPECT_EQ(store.store_drop_workspace(kWs), 5u);
    EXPECT_FALSE(std::filesystem::exists(ws_dir()));
    EXPECT_EQ(store.store_drop_workspace(kWs), 0u);
    auto data = random_bytes(10, 200);
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_of(data), data));
    auto other = random_bytes(9, 1);
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_of(other), other));
  }
  CustodyStore restarted = open();
  EXPECT_EQ(restarted.store_drop_workspace(kWs), 2u);
  EXPECT_FALSE(std::filesystem::exists(ws_dir()));
  EXPECT_EQ(restarted.store_drop_workspace("urn:zinq:workspace:never"), 0u);
}

TEST_F(CustodyStoreTest, LanesRollOverAtTheSegmentLimitAndResumeAtTheFileEnd) {
  const StoreOptions small{.max_segment_bytes = 1000};
  std::vector<std::uint8_t> cid_a, cid_b, cid_c, cid_d;
  {
    CustodyStore store = open(small);
    // Incompressible bytes: zstd adds a small frame overhead, so size the block by its entry.
    auto [a_cid, a] = lane_block(2, 400, 24);
    cid_a = a_cid;
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_a, a));
    const std::uint64_t entry =
        record_of(store, cid_a).pack_location.compressed_len + kPackHeaderLen;
    // Fill lane 2 so that the next entry ends exactly at the limit: it stays.
    const std::uint64_t room = 1000 - entry - kPackHeaderLen - (entry - kPackHeaderLen - 400);
    auto [b_cid, b] = lane_block(2, room, 25);
    cid_b = b_cid;
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_b, b));
    EXPECT_EQ(record_of(store, cid_b).pack_location.packfile_id, 2u);
    EXPECT_EQ(std::filesystem::file_size(ws_dir() / "000002.zqpk"), 1000u);
    // One byte more than fits: a new segment, numbered after every existing one.
    auto c = lane_block(2, 1, 26);
    cid_c = c.cid;
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_c, c.data));
    EXPECT_EQ(record_of(store, cid_c).pack_location.packfile_id, 8u);
    // An entry larger than the limit goes into an empty segment whole.
    auto d = lane_block(2, 5000, 27);
    cid_d = d.cid;
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid_d, d.data));
    EXPECT_EQ(record_of(store, cid_d).pack_location.packfile_id, 9u);
    EXPECT_EQ(store.store_get_block(kWs, cid_b), b);
  }
  CustodyStore restarted = open();
  auto [cid_e, e] = lane_block(2, 10, 28);
  ASSERT_TRUE(restarted.store_put_block(kWs, kWallet, cid_e, e));
  EXPECT_EQ(record_of(restarted, cid_e).pack_location.packfile_id, 2u);
  EXPECT_EQ(record_of(restarted, cid_e).pack_location.offset, 1000u);
  for (auto* cid : {&cid_a, &cid_b, &cid_c, &cid_d, &cid_e}) {
    EXPECT_TRUE(restarted.store_get_block(kWs, *cid));
  }
}

TEST_F(CustodyStoreTest, ATornTailAndUnreferencedSegmentsAreClearedAtOpen) {
  auto [cid, data] = lane_block(4, 300, 30);
  {
    CustodyStore store = open();
    ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid, data));
  }
  // What a crash can leave: half an entry after the last acknowledged one, a lane segment
  // and a rolled segment that no record points to, a compaction copy.
  const auto garbage = random_bytes(77, 32);
  {
    std::ofstream(ws_dir() / "000004.zqpk", std::ios::app | std::ios::binary)
        .write(reinterpret_cast<const char*>(garbage.data()), 77);
    std::ofstream(ws_dir() / "000005.zqpk", std::ios::binary).write("ZQBKxx", 6);
    std::ofstream(ws_dir() / "000011.zqpk", std::ios::binary).write("ZQBKxx", 6);
    std::ofstream(ws_dir() / "000001.zqpk.compact", std::ios::binary).write("ZQBKxx", 6);
  }
  CustodyStore store = open();
  EXPECT_EQ(store.store_get_block(kWs, cid), data);
  EXPECT_EQ(std::filesystem::file_size(ws_dir() / "000005.zqpk"), 0u);
  EXPECT_FALSE(std::filesystem::exists(ws_dir() / "000011.zqpk"));
  EXPECT_FALSE(std::filesystem::exists(ws_dir() / "000001.zqpk.compact"));
  auto [cid2, more] = lane_block(4, 200, 33);
  ASSERT_TRUE(store.store_put_block(kWs, kWallet, cid2, more));
  EXPECT_EQ(store.store_get_block(kWs, cid2), more);
  EXPECT_EQ(store.store_get_block(kWs, cid), data);
}

TEST_F(CustodyStoreTest, ABatchOfPutsSharesOneSyncAndOneCommit) {
  CustodyStore store = open();
  std::vector<std::vector<std::uint8_t>> blocks, cids;
  for (std::uint32_t i = 0; i < 20; ++i) {
    blocks.push_back(random_bytes(1000 + i, 40 + i));
    cids.push_back(cid_of(blocks.back()));
  }
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string_view ws = i % 2 ? kWs : std::string_view("urn:zinq:workspace:other");
    puts.push_back({ws, kWallet, cids[i], blocks[i]});
  }
  puts.push_back({kWs, kWallet, {}, blocks[0]});  // refused alone
  auto results = store.store_put_blocks(puts);
  ASSERT_EQ(results.size(), puts.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(store.store_get_block(puts[i].workspace_id, cids[i]), blocks[i]);
  }
  EXPECT_FALSE(results.back());
}

// The segment files under a store's root, by path, with their bytes.
std::map<std::string, std::string> segment_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".zqpk") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[std::filesystem::relative(entry.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The records of a workspace, read from the store at `root` opened anew.
std::vector<KeyedRecord> records_of(const std::filesystem::path& root, std::string_view ws) {
  auto store = CustodyStore::open(root);
  EXPECT_TRUE(store);
  auto engine = store->open_workspace_engine(workspace_hash(ws));
  auto records = (*engine)->index().meta_list_all();
  EXPECT_TRUE(records);
  return std::move(*records);
}

struct BatchOutcome {
  std::vector<StoreResult<void>> results;
  std::size_t segment_files = 0;
  std::size_t fewest_records = std::numeric_limits<std::size_t>::max();  // of one workspace
};

// Puts `puts` in one batch into a store at `root` and one by one into another: the same puts
// are taken, the segments are equal byte for byte, and the records are the same but for when
// they were stored, the batch's all at one instant.
BatchOutcome expect_batch_as_one_by_one(const std::filesystem::path& root,
                                        std::span<const PutBlock> puts,
                                        std::span<const std::string_view> workspaces,
                                        const StoreOptions& options) {
  BatchOutcome outcome;
  testing::TempDir one_by_one_dir;
  {
    auto one_by_one = CustodyStore::open(one_by_one_dir.path(), options);
    EXPECT_TRUE(one_by_one);
    auto batched = CustodyStore::open(root, options);
    EXPECT_TRUE(batched);
    outcome.results = batched->store_put_blocks(puts);
    EXPECT_EQ(outcome.results.size(), puts.size());
    for (std::size_t i = 0; i < puts.size() && i < outcome.results.size(); ++i) {
      auto alone = one_by_one->store_put_block(puts[i].workspace_id, puts[i].wallet_did,
                                               puts[i].cid, puts[i].data);
      EXPECT_EQ(outcome.results[i].has_value(), alone.has_value()) << i;
    }
  }
  const auto batched_files = segment_files(root);
  outcome.segment_files = batched_files.size();
  EXPECT_TRUE(batched_files == segment_files(one_by_one_dir.path()));

  std::set<Instant> batch_instants;
  for (std::string_view ws : workspaces) {
    auto batched = records_of(root, ws);
    auto alone = records_of(one_by_one_dir.path(), ws);
    EXPECT_EQ(batched.size(), alone.size());
    outcome.fewest_records = std::min(outcome.fewest_records, batched.size());
    for (std::size_t i = 0; i < batched.size() && i < alone.size(); ++i) {
      batch_instants.insert(batched[i].record.first_stored);
      EXPECT_EQ(batched[i].record.last_accessed, batched[i].record.first_stored);
      batched[i].record.first_stored = alone[i].record.first_stored;
      batched[i].record.last_accessed = alone[i].record.last_accessed;
      EXPECT_EQ(batched[i].key, alone[i].key);
      EXPECT_EQ(batched[i].record, alone[i].record) << i;
    }
  }
  EXPECT_EQ(batch_instants.size(), 1u);
  return outcome;
}

// A batch leaves the files that the same puts one by one leave: segments equal byte for byte
// and the same records but for when they were stored; and a batch is stored at one instant.
// Large enough to be prepared on several threads; two workspaces, three wallets, compressible
// and incompressible blocks, a refused put and a repeated one among them.
TEST_F(CustodyStoreTest, ABatchLeavesTheBytesAndRecordsOfThePutsOneByOne) {
  constexpr std::size_t kPuts = 700;
  constexpr std::string_view kOther = "urn:zinq:workspace:other";
  constexpr std::string_view kOtherWallet = "did:key:z6MkotherWallet";
  constexpr std::string_view kRareWallet = "did:key:z6MkrareWallet";
  std::vector<std::vector<std::uint8_t>> blocks, cids;
  for (std::uint32_t i = 0; i < kPuts; ++i) {
    std::vector<std::uint8_t> data = random_bytes(100 + (i * 53) % 5000, 500 + i);
    if (i % 3 == 0) std::fill(data.begin() + static_cast<std::ptrdiff_t>(data.size() / 4),
                              data.end(), static_cast<std::uint8_t>(i));
    blocks.push_back(std::move(data));
    cids.push_back(cid_of(blocks.back()));
  }
  cids[77] = cid_of(blocks[78]);  // refused
  blocks[400] = blocks[40];       // stored again
  cids[400] = cids[40];
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < kPuts; ++i) {
    // The rare wallet's seven puts are too few for their records to be cut from a shape.
    const std::string_view wallet =
        i % 101 == 3 ? kRareWallet : (i % 7 == 2 ? kOtherWallet : kWallet);
    puts.push_back({i % 5 == 1 ? kOther : kWs, wallet, cids[i], blocks[i]});
  }
  const StoreOptions small{.max_segment_bytes = 48 * 1024};  // lanes roll over mid-batch
  const std::string_view workspaces[] = {kWs, kOther};
  const BatchOutcome outcome = expect_batch_as_one_by_one(dir_.path(), puts, workspaces, small);
  ASSERT_EQ(outcome.results.size(), kPuts);
  EXPECT_FALSE(outcome.results[77]);
  EXPECT_GT(outcome.segment_files, 2 * kWriterLanes);
  EXPECT_GT(outcome.fewest_records, 100u);
}

// Where a batch's preparing threads hand its runs to the thread placing them: that thread is
// the caller's (part 0), the other runs are prepared on threads of their own. The hooks below
// stall or throw on one of them, reached through detail::run_step.
struct HandOff {
  std::thread::id caller;
  std::atomic<bool> waited_for_run_1{false};  // the caller gave run 1 time to begin elsewhere
  std::atomic<bool> run_1_begun_elsewhere{false};
  std::atomic<int> awaited_run{-1};  // the last run the caller waited for
  std::atomic<bool> waited_for_run_2{false};
  std::atomic<bool> run_2_begun_elsewhere{false};
  std::atomic<int> run_2_puts{0};
  std::atomic<bool> stalled{false};
  std::atomic<bool> awaited_thrower{false};
};
HandOff* hand_off = nullptr;

void note_awaited(const char* step, std::size_t run) {
  if (std::string_view(step) != "put awaits run") return;
  hand_off->awaited_run.store(static_cast<int>(run));
  hand_off->awaited_run.notify_all();
}

// Waits, a while at most, until the caller waits for `run`.
bool until_awaited(std::size_t run) {
  for (int i = 0; i < 20'000; ++i) {
    if (hand_off->awaited_run.load() == static_cast<int>(run)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Run 0's first put waits, a while at most, for run 1 to begin on another thread; run 1's
// first put there then stalls until the caller, done placing run 0, waits for it.
void stall_run_1(const char* step, std::size_t run) {
  note_awaited(step, run);
  if (std::string_view(step) != "put preparing") return;
  const bool on_caller = std::this_thread::get_id() == hand_off->caller;
  if (run == 0 && on_caller && !hand_off->waited_for_run_1.exchange(true)) {
    for (int i = 0; i < 20'000 && !hand_off->run_1_begun_elsewhere.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (run == 1 && !on_caller && !hand_off->run_1_begun_elsewhere.exchange(true)) {
    hand_off->stalled.store(until_awaited(1));
  }
}

// Run 0's first put waits, a while at most, for run 2 to begin on another thread; the fourth
// put of run 2 throws, there once the caller waits for it.
void throw_in_run_2(const char* step, std::size_t run) {
  note_awaited(step, run);
  if (std::string_view(step) != "put preparing") return;
  const bool on_caller = std::this_thread::get_id() == hand_off->caller;
  if (run == 0 && on_caller && !hand_off->waited_for_run_2.exchange(true)) {
    for (int i = 0; i < 20'000 && !hand_off->run_2_begun_elsewhere.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (run != 2) return;
  if (!on_caller) hand_off->run_2_begun_elsewhere.store(true);
  if (hand_off->run_2_puts.fetch_add(1) != 3) return;
  if (!on_caller) hand_off->awaited_thrower.store(until_awaited(2));
  throw std::runtime_error("put 4 of run 2 thrown");
}

class BatchHandOffTest : public CustodyStoreTest {
 protected:
  void SetUp() override {
    hand_off = &state_;
    state_.caller = std::this_thread::get_id();
  }
  void TearDown() override {
    detail::run_step_hook.store(nullptr);
    hand_off = nullptr;
  }
  // Enough puts to be prepared as four runs.
  static std::vector<std::vector<std::uint8_t>> blocks() {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t i = 0; i < 800; ++i) out.push_back(random_bytes(50 + (i * 37) % 3000, i));
    return out;
  }
  HandOff state_;
};

// Run 1 still being prepared on its own thread when the caller has placed run 0: the caller
// waits for it, and the batch stores what the same puts one by one store.
TEST_F(BatchHandOffTest, ARunStillPreparedElsewhereIsAwaited) {
  const auto data = blocks();
  std::vector<std::vector<std::uint8_t>> cids;
  for (const auto& d : data) cids.push_back(cid_of(d));
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < data.size(); ++i) puts.push_back({kWs, kWallet, cids[i], data[i]});
  detail::run_step_hook.store(&stall_run_1);
  const std::string_view workspaces[] = {kWs};
  const StoreOptions small{.max_segment_bytes = 64 * 1024};
  const BatchOutcome outcome = expect_batch_as_one_by_one(dir_.path(), puts, workspaces, small);
  detail::run_step_hook.store(nullptr);
  EXPECT_TRUE(state_.stalled.load()) << "run 1 was not prepared on a thread of its own";
  EXPECT_EQ(outcome.fewest_records, data.size());
}

// A put of run 2 throws while the caller waits for that run: the exception comes back out of
// the batch, nothing hangs, and the store opened again holds none of the batch's records.
TEST_F(BatchHandOffTest, ARunThatThrowsEndsTheBatchWithNothingRecorded) {
  const auto data = blocks();
  std::vector<std::vector<std::uint8_t>> cids;
  for (const auto& d : data) cids.push_back(cid_of(d));
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < data.size(); ++i) puts.push_back({kWs, kWallet, cids[i], data[i]});
  // The batch on a thread of its own, so that a hang fails the test instead of stalling it.
  hand_off->caller = std::thread::id{};
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::atomic<bool> threw{false};
  detail::run_step_hook.store(&throw_in_run_2);
  {
    CustodyStore store = open();
    std::thread([&store, &puts, &threw, done] {
      hand_off->caller = std::this_thread::get_id();
      try {
        (void)store.store_put_blocks(puts);
      } catch (const std::runtime_error& e) {
        threw.store(std::string_view(e.what()) == "put 4 of run 2 thrown");
      }
      done->set_value();
    }).detach();
    if (returned.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the batch hangs";
      std::_Exit(1);
    }
    detail::run_step_hook.store(nullptr);
    EXPECT_TRUE(threw.load());
    EXPECT_TRUE(state_.awaited_thrower.load()) << "run 2 was not prepared on a thread of its own";
  }
  EXPECT_TRUE(records_of(dir_.path(), kWs).empty());
  CustodyStore store = open();
  auto absent = store.store_get_block(kWs, cids[0]);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().get_if<ZivureravError::BlockNotFound>());
  // The store takes the same puts afterwards.
  for (const auto& result : store.store_put_blocks(puts)) EXPECT_TRUE(result);
  EXPECT_EQ(store.store_get_block(kWs, cids[500]), data[500]);
}

// Puts named by the store: each block is stored under its own digest, whatever CID the put
// carries, and the names are answered; a name list of another length fails every put, and a
// block over the limit is still refused.
TEST_F(CustodyStoreTest, NamedPutsAreStoredUnderTheirDigests) {
  CustodyStore store = open();
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t i = 0; i < 300; ++i) blocks.push_back(random_bytes(1 + i * 11, 70 + i));
  blocks.push_back(std::vector<std::uint8_t>(kMaxBlockBytes + 1, 0x11));
  const std::vector<std::uint8_t> wrong = cid_of(blocks[0]);
  std::vector<PutBlock> puts;
  for (const auto& block : blocks) puts.push_back({kWs, kWallet, wrong, block});
  std::vector<std::array<std::uint8_t, 32>> names(puts.size());
  auto results = store.store_put_blocks_named(puts, names);
  ASSERT_EQ(results.size(), puts.size());
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
    const std::vector<std::uint8_t> name(names[i].begin(), names[i].end());
    EXPECT_EQ(name, cid_of(blocks[i])) << i;
    EXPECT_EQ(store.store_get_block(kWs, name), blocks[i]) << i;
  }
  ASSERT_FALSE(results.back());
  EXPECT_NE(results.back().error().to_string().find("exceeds the limit"), std::string::npos);

  const std::vector<std::uint8_t> other = random_bytes(50, 1);
  const PutBlock lone[] = {{kWs, kWallet, {}, other}, {kWs, kWallet, {}, other}};
  std::vector<std::array<std::uint8_t, 32>> one_name(1);
  for (const auto& result : store.store_put_blocks_named(lone, one_name)) {
    EXPECT_FALSE(result);
  }
  auto absent = store.store_get_block(kWs, cid_of(other));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().get_if<ZivureravError::BlockNotFound>());
}

// Puts whose CIDs the caller checked: each block is stored under its put's CID as given, not
// hashed again (a CID that is not the digest is stored under it, which only a caller that
// checked nothing could bring about), read back by it also after a restart; a CID that is not
// 32 bytes and a block over the limit are still refused.
TEST_F(CustodyStoreTest, CheckedPutsAreStoredUnderTheirGivenCids) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t i = 0; i < 300; ++i) blocks.push_back(random_bytes(1 + i * 13, 90 + i));
  std::vector<std::vector<std::uint8_t>> cids;
  for (const auto& block : blocks) cids.push_back(cid_of(block));
  cids[7] = cid_of(blocks[8]);  // not block 7's digest: no check sees it
  cids[8] = cid_of(random_bytes(9, 9));
  blocks.push_back(random_bytes(64, 5));
  cids.push_back(cid_of(blocks.back()));
  cids.back().resize(20);
  blocks.push_back(std::vector<std::uint8_t>(kMaxBlockBytes + 1, 0x22));
  cids.push_back(cid_of(blocks.back()));
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    puts.push_back({kWs, kWallet, cids[i], blocks[i]});
  }
  {
    CustodyStore store = open();
    auto results = store.store_put_checked_blocks(puts);
    ASSERT_EQ(results.size(), puts.size());
    for (std::size_t i = 0; i + 2 < blocks.size(); ++i) {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
    }
    ASSERT_FALSE(results[blocks.size() - 2]);
    EXPECT_NE(results[blocks.size() - 2].error().to_string().find("is not a BLAKE3 content id"),
              std::string::npos);
    ASSERT_FALSE(results.back());
    EXPECT_NE(results.back().error().to_string().find("exceeds the limit"), std::string::npos);
  }
  CustodyStore reopened = open();
  for (std::size_t i = 0; i + 2 < blocks.size(); ++i) {
    EXPECT_EQ(reopened.store_get_block(kWs, cids[i]), blocks[i]) << i;
  }
  EXPECT_EQ(reopened.store_has_block(kWs, cids[blocks.size() - 2]), false);
}

// Puts in two steps: one batch's records commit on another thread while the next batch is
// appended, and a batch appended but never committed leaves nothing readable, also after a
// restart; its refused put is known before the commit and answered by it.
TEST_F(CustodyStoreTest, AppendedBatchesCommitBesideTheNextAppendAndUncommittedOnesAreNotThere) {
  std::vector<std::vector<std::uint8_t>> blocks, cids;
  for (std::uint32_t i = 0; i < 900; ++i) {
    blocks.push_back(random_bytes(200 + (i % 7) * 3000, 900 + i));
    cids.push_back(cid_of(blocks.back()));
  }
  auto puts_of = [&](std::size_t begin, std::size_t end) {
    std::vector<PutBlock> puts;
    for (std::size_t i = begin; i < end; ++i) puts.push_back({kWs, kWallet, cids[i], blocks[i]});
    return puts;
  };
  const auto first = puts_of(0, 300), second = puts_of(300, 600), dropped = puts_of(600, 900);
  {
    CustodyStore store = open();
    AppendedPuts a = store.store_append_blocks(first);
    EXPECT_TRUE(a.all_succeeded());
    std::vector<StoreResult<void>> committed_a;
    std::thread committer([&] { committed_a = store.store_commit_appended(std::move(a)); });
    AppendedPuts b = store.store_append_blocks(second);
    committer.join();
    auto committed_b = store.store_commit_appended(std::move(b));
    ASSERT_EQ(committed_a.size(), first.size());
    ASSERT_EQ(committed_b.size(), second.size());
    for (const auto& r : committed_a) EXPECT_TRUE(r) << r.error().to_string();
    for (const auto& r : committed_b) EXPECT_TRUE(r) << r.error().to_string();

    std::vector<PutBlock> with_refused = dropped;
    with_refused.push_back({kWs, kWallet, {}, blocks[0]});
    AppendedPuts c = store.store_append_blocks(with_refused);
    EXPECT_FALSE(c.all_succeeded());
    for (std::size_t i = 600; i < 900; ++i) {
      EXPECT_FALSE(store.store_get_block(kWs, cids[i])) << i;
    }
  }  // `c` is dropped before it commits
  CustodyStore store = open();
  for (std::size_t i = 0; i < 600; ++i) EXPECT_EQ(store.store_get_block(kWs, cids[i]), blocks[i]) << i;
  for (std::size_t i = 600; i < 900; ++i) EXPECT_FALSE(store.store_get_block(kWs, cids[i])) << i;

  AppendedPuts refused = store.store_append_blocks(std::vector<PutBlock>{{kWs, kWallet, {}, blocks[0]}});
  EXPECT_FALSE(refused.all_succeeded());
  auto answered = store.store_commit_appended(std::move(refused));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_FALSE(answered[0]);
}

// A batch large enough to be checked and compressed on several threads, with segments small
// enough to roll over in its midst, blocks big enough to be written on their own, refused
// puts spread through it and one block put twice: each put gets its own answer, every
// accepted block reads back (also after a restart), entries follow each other in put order
// within a segment, and the segments hold exactly the accepted entries, back to back.
TEST_F(CustodyStoreTest, ALargeBatchAnswersEachPutAndLeavesNoGapsInItsSegments) {
  const StoreOptions small{.max_segment_bytes = 256 * 1024};
  constexpr std::size_t kPuts = 900;
  std::vector<std::vector<std::uint8_t>> blocks, cids;
  for (std::uint32_t i = 0; i < kPuts; ++i) {
    const std::size_t size = i % 150 == 7 ? 1'500'000 : 200 + (i * 37) % 3000;
    blocks.push_back(random_bytes(size, 9000 + i));
    cids.push_back(cid_of(blocks.back()));
  }
  const std::set<std::size_t> refused = {3, 301, 302, 880};
  for (std::size_t i : refused) cids[i] = cid_of(blocks[i + 1]);
  blocks[600] = blocks[10];  // the same block again
  cids[600] = cids[10];
  std::vector<PutBlock> puts;
  for (std::size_t i = 0; i < kPuts; ++i) puts.push_back({kWs, kWallet, cids[i], blocks[i]});
  {
    CustodyStore store = open(small);
    auto results = store.store_put_blocks(puts);
    ASSERT_EQ(results.size(), kPuts);
    std::map<std::uint32_t, std::uint64_t> last_offset;  // per segment
    std::uint64_t entry_bytes = 0;
    for (std::size_t i = 0; i < kPuts; ++i) {
      if (refused.contains(i)) {
        ASSERT_FALSE(results[i]) << i;
        EXPECT_NE(results[i].error().to_string().find("is not the BLAKE3 digest"),
                  std::string::npos);
        continue;
      }
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
      EXPECT_EQ(store.store_get_block(kWs, cids[i]), blocks[i]) << i;
      const PackLocation at = record_of(store, cids[i]).pack_location;
      entry_bytes += kPackHeaderLen + at.compressed_len;
      if (i == 10) continue;  // its record now names the entry of put 600
      if (auto seen = last_offset.find(at.packfile_id); seen != last_offset.end()) {
        EXPECT_GT(at.offset, seen->second) << i;
      }
      last_offset[at.packfile_id] = at.offset;
    }
    EXPECT_GT(last_offset.size(), kWriterLanes);  // lanes rolled over
    std::uint64_t segment_bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ws_dir())) {
      if (entry.path().extension() == ".zqpk") segment_bytes += entry.file_size();
    }
    EXPECT_EQ(segment_bytes, entry_bytes);
  }
  CustodyStore restarted = open(small);
  for (std::size_t i = 0; i < kPuts; ++i) {
    if (!refused.contains(i)) EXPECT_EQ(restarted.store_get_block(kWs, cids[i]), blocks[i]) << i;
  }
}

// Batches of few puts but many bytes are also checked and compressed on several threads, in
// runs of about equal bytes: however the sizes fall, every put is answered on its own and
// every accepted block reads back.
TEST_F(CustodyStoreTest, BatchesOfFewLargeBlocksAnswerEachPut) {
  struct Shape {
    const char* name;
    std::vector<std::size_t> sizes;
    std::set<std::size_t> refused;
  };
  const Shape shapes[] = {
      {"a few blocks of equal size", {300'000, 300'000, 300'000, 300'000, 300'000}, {2}},
      {"one large block among small ones", {100, 200, 2'000'000, 50, 60, 70}, {4}},
      {"a single large block", {1'000'000}, {}},
      {"the large blocks last", {10, 10, 10, 10, 400'000, 400'000}, {0}},
      {"empty blocks between large ones", {0, 300'000, 0, 300'000, 0}, {}},
      {"more threads' worth of bytes than puts", {700'000, 700'000}, {1}},
  };
  std::uint32_t seed = 40'000;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    CustodyStore store = open();
    std::vector<std::vector<std::uint8_t>> blocks, cids;
    for (std::size_t size : shape.sizes) {
      blocks.push_back(random_bytes(size, ++seed));
      cids.push_back(cid_of(blocks.back()));
    }
    for (std::size_t i : shape.refused) cids[i] = cid_of(random_bytes(8, ++seed));
    std::vector<PutBlock> puts;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      puts.push_back({kWs, kWallet, cids[i], blocks[i]});
    }
    auto results = store.store_put_blocks(puts);
    ASSERT_EQ(results.size(), puts.size());
    for (std::size_t i = 0; i < puts.size(); ++i) {
      if (shape.refused.contains(i)) {
        EXPECT_FALSE(results[i]) << i;
        EXPECT_FALSE(store.store_has_block(kWs, cids[i]).value_or(true)) << i;
        continue;
      }
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
      EXPECT_EQ(store.store_get_block(kWs, cids[i]), blocks[i]) << i;
    }
  }
}

// Passes every call through, except that the data of one named segment cannot reach the disk:
// its own fdatasync fails, and so does a syncfs of the file system it lies on (the test's
// directory), as a writeback error of that file is reported by both.
class FailingSegmentSync final : public fs::FileLayer {
 public:
  explicit FailingSegmentSync(std::string name) : name_(std::move(name)) {}
  int open(const char* path, int flags, mode_t mode) override {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 && std::filesystem::path(path).filename() == name_) failing_fd_ = fd;
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  ssize_t pwritev(int fd, const iovec* iov, int count, off_t offset) override {
    return ::pwritev(fd, iov, count, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override {
    if (fd == failing_fd_) {
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  }
  int syncfs(int fd) override {
    if (failing_fd_ >= 0) {
      errno = EIO;
      return -1;
    }
    return ::syncfs(fd);
  }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }

 private:
  std::string name_;
  int failing_fd_ = -1;
};

// One segment's data fails to reach the disk. A batch over several lanes is made durable by one
// syncfs, which cannot say which file failed: every put of it fails with the sync's error naming
// the put's own segment, whether or not the failing segment is among them. A batch in one lane
// is synced by itself: in the failing lane it fails, in another lane it is recorded. No record
// names a failed put's entry, also after a restart.
TEST_F(CustodyStoreTest, AFailedSegmentSyncFailsThePutsOfEverySegmentItsSyncCovered) {
  if (!FileSystemSync::open(dir_.path())) GTEST_SKIP() << "no trusted syncfs on this file system";
  constexpr unsigned kFailingLane = 3;
  struct Batch {
    const char* what;
    std::vector<unsigned> lanes;
    bool fails;
    std::vector<testing::TestBlock> blocks;
  };
  Batch batches[] = {
      {"a batch over every lane", {0, 1, 2, 3, 4, 5, 6, 7}, true, {}},
      {"a batch over several lanes, the failing one not among them", {0, 1, 2, 4, 6, 7}, true, {}},
      {"a batch in the failing lane alone", {kFailingLane}, true, {}},
      {"a batch in another lane alone", {5}, false, {}},
  };
  for (std::uint32_t b = 0; b < std::size(batches); ++b) {
    for (std::uint32_t j = 0; j < 24; ++j) {
      const unsigned lane = batches[b].lanes[j % batches[b].lanes.size()];
      batches[b].blocks.push_back(lane_block(lane, 300 + j, 7000 + 100 * b + j));
    }
  }
  {
    FailingSegmentSync layer(packfile_file_name(kFailingLane));
    fs::ScopedFileLayer scope(layer);
    CustodyStore store = open();
    for (const Batch& batch : batches) {
      SCOPED_TRACE(batch.what);
      std::vector<PutBlock> puts;
      for (const auto& block : batch.blocks) puts.push_back({kWs, kWallet, block.cid, block.data});
      const auto results = store.store_put_blocks(puts);
      ASSERT_EQ(results.size(), puts.size());
      for (std::size_t i = 0; i < puts.size(); ++i) {
        if (!batch.fails) {
          EXPECT_TRUE(results[i]) << i << ": " << results[i].error().to_string();
          continue;
        }
        ASSERT_FALSE(results[i]) << i;
        EXPECT_TRUE(results[i].error().get_if<ZivureravError::Write>());
        const std::string text = results[i].error().to_string();
        EXPECT_NE(text.find(packfile_file_name(batch.blocks[i].cid[0] % kWriterLanes)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(fs::os_error_text(EIO)), std::string::npos) << text;
      }
    }
  }
  CustodyStore restarted = open();
  for (const Batch& batch : batches) {
    SCOPED_TRACE(batch.what);
    for (const auto& block : batch.blocks) {
      auto got = restarted.store_get_block(kWs, block.cid);
      if (batch.fails) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().get_if<ZivureravError::BlockNotFound>()) << got.error().to_string();
      } else {
        EXPECT_EQ(got, block.data);
      }
    }
  }
}

TEST_F(CustodyStoreTest, StoreOpenFailsWhenTheRootCannotBeCreated) {
  std::ofstream(dir_.path() / "file") << "x";
  auto store = CustodyStore::open(dir_.path() / "file");
  ASSERT_FALSE(store);
  EXPECT_TRUE(
      store.error().to_string().starts_with("custody store open failed: failed to create "));
}

}  // namespace
}  // namespace zinq::zivurerav::custody_store_test
