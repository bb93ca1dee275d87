// The encrypted catalog table: records round trip in id order; a batch stores what its writes
// one at a time would, each under a nonce no other record of it or of another batch has, and a
// failing one nothing; the opening table (fresh, another key, the old plain format, damaged
// files, a flipped tag, faults of the environment, a read-only mount); what an outside reader
// sees of the files; a crash in the middle of writes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <zinq/catalog_core/catalog_store.hpp>
#include <zinq/telemetry/capture.hpp>

#include "catalog_test_support.hpp"
#include "fault_hook_scope.hpp"
#include "fault_seam.hpp"

// Allocations fail on request, on the asking thread only: a test shows what a step that cannot
// allocate leaves behind.
namespace {
thread_local bool t_refuse_next_allocation = false;
}  // namespace

void* operator new(std::size_t size) {
  if (t_refuse_next_allocation) {
    t_refuse_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zinq::catalog_core {
namespace {

using test::FaultHookScope;
using test::ScratchDir;
using test::test_key;

constexpr std::size_t kMap = 1 << 20;
constexpr const char* kMigrating = "migrating catalog store to encrypted format — clearing old data";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::shared_ptr<CatalogTable> open_ok(const std::filesystem::path& dir, std::uint8_t key = 1) {
  auto table = open_catalog_store(dir, test_key(key), "peers", kMap, 1);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error());
  return table ? *table : nullptr;
}

std::vector<std::string> keys_of(const std::vector<CatalogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.key);
  return out;
}

TEST(CatalogStoreError, DisplayAndDebugTexts) {
  using K = NodeCatalogStoreError::Kind;
  struct Row {
    K kind;
    const char* display;
    const char* debug;
  };
  for (const Row& row : {Row{K::StoreOpen, "discovery store open failed: x \"y\"", "StoreOpen(\"x \\\"y\\\"\")"},
                         Row{K::StoreTransaction, "discovery store transaction failed: x \"y\"",
                             "StoreTransaction(\"x \\\"y\\\"\")"},
                         Row{K::Codec, "discovery store codec error: x \"y\"", "Codec(\"x \\\"y\\\"\")"},
                         Row{K::NativeMdns, "native mDNS error: x \"y\"", "NativeMdns(\"x \\\"y\\\"\")"}}) {
    NodeCatalogStoreError e(row.kind, "x \"y\"");
    EXPECT_EQ(e.to_string(), row.display);
    EXPECT_EQ(e.debug(), row.debug);
  }
}

TEST(CatalogStore, FreshDirectoryIsMadePrivateAndOpensEmpty) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "a" / "node-catalog";
  telemetry::LogCapture log;
  auto table = open_ok(dir);
  ASSERT_TRUE(table);
  auto opened = log.with_message("encrypted catalog LMDB store opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, telemetry::LogLevel::Info);
  EXPECT_EQ(opened[0].text("path"), dir.string());
  EXPECT_EQ(opened[0].text("db_name"), "peers");
  EXPECT_TRUE(log.with_message(kMigrating).empty());
  EXPECT_EQ(table->load_all().value().size(), 0u);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* file : {"data.mdb", "lock.mdb"}) {
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // The oracle: stat(1) says the same.
  auto [status, out] = test::run_command("stat -c %a " + dir.string() + " " + (dir / "data.mdb").string());
  EXPECT_EQ(out, "700\n600\n");
}

TEST(CatalogStore, RecordsRoundTripInIdOrder) {
  ScratchDir scratch;
  auto table = open_ok(scratch.path() / "s");
  ASSERT_TRUE(table);
  for (const char* id : {"did:key:z6Mkb", "did:key:z6Mka", "urn:zinq:workspace:x", "did:key:z6Mkc"}) {
    ASSERT_TRUE(table->put(id, bytes(std::string("record of ") + id)));
  }
  ASSERT_TRUE(table->put("did:key:z6Mka", bytes("replaced")));
  auto all = table->load_all().value();
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"did:key:z6Mka", "did:key:z6Mkb", "did:key:z6Mkc",
                                                    "urn:zinq:workspace:x"}));
  EXPECT_EQ(all[0].value, bytes("replaced"));
  EXPECT_EQ(all[3].value, bytes("record of urn:zinq:workspace:x"));
  EXPECT_EQ(table->erase("did:key:z6Mkb"), true);
  EXPECT_EQ(table->erase("did:key:z6Mkb"), false);
  EXPECT_EQ(table->load_all().value().size(), 3u);

  // Update reads and rewrites inside one transaction; a missing id is false and writes nothing.
  auto appended = table->update("did:key:z6Mkc", [](std::span<const std::uint8_t> stored)
                                    -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::vector<std::uint8_t> out(stored.begin(), stored.end());
    out.push_back('!');
    return out;
  });
  EXPECT_EQ(appended, true);
  bool called = false;
  EXPECT_EQ(table->update("did:key:none", [&](auto) -> std::expected<std::vector<std::uint8_t>, std::string> {
    called = true;
    return std::vector<std::uint8_t>{};
  }), false);
  EXPECT_FALSE(called);
  auto refused = table->update("did:key:z6Mka", [](auto) -> std::expected<std::vector<std::uint8_t>, std::string> {
    return std::unexpected("get failed for did:key:z6Mka: no");
  });
  EXPECT_EQ(refused.error(), "get failed for did:key:z6Mka: no");
  all = table->load_all().value();
  EXPECT_EQ(all[0].value, bytes("replaced"));
  EXPECT_EQ(all[1].value, bytes("record of did:key:z6Mkc!"));

  // An empty record and a flush (the first always syncs, the next within a second does not).
  ASSERT_TRUE(table->put("empty", {}));
  all = table->load_all().value();
  ASSERT_EQ(all[2].key, "empty");
  EXPECT_EQ(all[2].value.size(), 0u);
  EXPECT_EQ(table->flush(), true);
  EXPECT_EQ(table->flush(std::chrono::hours(1)), false);
  EXPECT_EQ(table->flush(std::chrono::seconds(0)), true);
}

// A batch stores what the same writes made one at a time would: two tables, one written
// record by record, the other by one batch, read back equal.
TEST(CatalogStore, ABatchReadsBackAsItsWritesOneByOne) {
  using Records = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    Records before;
    Records batch;
  };
  const std::string big(70'000, 'x');  // more than a page: stored on overflow pages
  const std::vector<Row> rows = {
      {"into an empty table", {}, {{"did:key:z6Mkb", "b"}, {"did:key:z6Mka", "a"}}},
      {"over stored records", {{"did:key:z6Mka", "old"}, {"did:key:z6Mkc", "c"}},
       {{"did:key:z6Mka", "new"}, {"urn:zinq:workspace:x", "w"}}},
      {"one key twice: the later wins", {}, {{"k", "first"}, {"j", "j"}, {"k", "second"}}},
      {"empty and large records", {{"e", "was full"}}, {{"e", ""}, {"big", big}}},
      {"an empty batch", {{"kept", "k"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    auto one_by_one = open_ok(scratch.path() / "single");
    auto batched = open_ok(scratch.path() / "batch");
    ASSERT_TRUE(one_by_one && batched);
    for (const auto& [key, value] : row.before) {
      ASSERT_TRUE(one_by_one->put(key, bytes(value)));
      ASSERT_TRUE(batched->put(key, bytes(value)));
    }
    std::vector<std::vector<std::uint8_t>> values;
    std::vector<CatalogTable::Write> writes;
    for (const auto& [key, value] : row.batch) {
      ASSERT_TRUE(one_by_one->put(key, bytes(value)));
      values.push_back(bytes(value));
    }
    for (std::size_t i = 0; i < row.batch.size(); ++i) {
      writes.push_back({row.batch[i].first, values[i]});
    }
    ASSERT_TRUE(batched->put_batch(writes));
    auto expected = one_by_one->load_all().value();
    auto got = batched->load_all().value();
    EXPECT_EQ(keys_of(got), keys_of(expected));
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
      EXPECT_TRUE(got[i].value == expected[i].value) << got[i].key;
    }
  }
}

// A batch that fails at any step leaves the table as it was and says why: a batch larger than
// the whole map (LMDB itself refuses it), and faults made at the transaction, the third record
// and the commit.
struct BatchFault {
  const char* step;
  int after;  // the step's calls that succeed first
  int code;
  const char* text;
};
const char* g_batch_step = nullptr;
int g_batch_after = 0;
int g_batch_code = 0;
int inject_batch(const char* step) {
  if (std::strcmp(step, g_batch_step) != 0) return 0;
  return g_batch_after-- > 0 ? 0 : g_batch_code;
}

TEST(CatalogStore, AFailingBatchWritesNothing) {
  const std::string page(60'000, 'p');
  const std::vector<BatchFault> faults = {
      {nullptr, 0, 0, ": MDB_MAP_FULL: Environment mapsize limit reached"},
      {"write_txn", 0, MDB_READERS_FULL,
       "write transaction failed: MDB_READERS_FULL: Environment maxreaders limit reached"},
      {"put", 2, MDB_MAP_FULL,
       "put failed for r2: MDB_MAP_FULL: Environment mapsize limit reached"},
      {"commit", 0, ENOSPC, "commit failed: No space left on device"},
      {"delete", 0, MDB_MAP_FULL,
       "delete failed for kept: MDB_MAP_FULL: Environment mapsize limit reached"},
  };
  for (const BatchFault& fault : faults) {
    SCOPED_TRACE(fault.step ? fault.step : "map full");
    ScratchDir scratch;
    auto table = open_ok(scratch.path() / "s");
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->put("r0", bytes("stored before")));
    ASSERT_TRUE(table->put("kept", bytes("k")));
    const auto before = table->load_all().value();
    // Twenty records of 60 KB: more than the 1 MiB map when no fault is made, a few otherwise.
    std::vector<std::vector<std::uint8_t>> values;
    std::vector<std::string> keys;
    const std::size_t count = fault.step ? 4 : 20;
    for (std::size_t i = 0; i < count; ++i) {
      keys.push_back("r" + std::to_string(i));
      values.push_back(bytes(page + std::to_string(i)));
    }
    std::vector<CatalogTable::Write> writes;
    for (std::size_t i = 0; i < count; ++i) writes.push_back({keys[i], values[i]});
    if (fault.step) {
      g_batch_step = fault.step;
      g_batch_after = fault.after;
      g_batch_code = fault.code;
      detail::open_fault.store(&inject_batch);
    }
    // The batch also deletes a record: a failed batch keeps it, whichever step failed.
    const std::vector<std::string_view> erasures = {"kept"};
    auto written = table->write_batch(writes, erasures);
    detail::open_fault.store(nullptr);
    ASSERT_FALSE(written);
    if (fault.step) {
      EXPECT_EQ(written.error(), fault.text);
    } else {  // which record finds the map full is LMDB's page accounting
      EXPECT_TRUE(written.error().starts_with("put failed for r")) << written.error();
      EXPECT_TRUE(written.error().ends_with(fault.text)) << written.error();
    }
    auto after = table->load_all().value();
    EXPECT_EQ(keys_of(after), keys_of(before));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].value, bytes("stored before"));
    // The table takes writes again.
    EXPECT_TRUE(table->put_batch(std::span(writes).first(2)));
    EXPECT_EQ(table->load_all().value().size(), 3u);
  }
}

// Each record of a batch is sealed under a nonce of its own: one nonce reused under the same
// subkey would give away the XOR of two plaintexts.
TEST(CatalogStore, EveryRecordOfABatchHasItsOwnNonce) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table);
    const auto same = bytes("one value");
    const std::vector<CatalogTable::Write> writes = {
        {"did:key:z6Mka", same}, {"did:key:z6Mkb", same}, {"did:key:z6Mkc", same}};
    ASSERT_TRUE(table->put_batch(writes));
  }
  std::vector<std::string> nonces;
  for (const auto& [k, v] : test::raw_records(dir, "peers")) {
    if (k.size() != 32) continue;  // the sentinel
    ASSERT_GT(v.size(), 25u);
    EXPECT_EQ(v[0], '\x01');
    nonces.push_back(v.substr(1, 24));
  }
  ASSERT_EQ(nonces.size(), 3u);
  std::ranges::sort(nonces);
  EXPECT_EQ(std::ranges::adjacent_find(nonces), nonces.end());
}

// Nor do two batches share one: a batch's nonces drawn from a seed that is not fresh would seal
// the same key, or the same place of another batch, under the nonce of an earlier batch. The
// stored nonces are read after each batch, with the table closed.
TEST(CatalogStore, NoTwoBatchesShareANonce) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  const auto same = bytes("one value");
  const std::vector<CatalogTable::Write> one = {{"did:key:z6Mka", same}};
  const std::vector<CatalogTable::Write> two = {{"did:key:z6Mka", same}, {"did:key:z6Mkb", same}};
  std::vector<std::string> nonces;
  for (const auto* batch : {&one, &one, &two, &two}) {
    {
      auto table = open_ok(dir);
      ASSERT_TRUE(table);
      ASSERT_TRUE(table->put_batch(*batch));
    }
    // Every record stored is one the batch has just written.
    for (const auto& [k, v] : test::raw_records(dir, "peers")) {
      if (k.size() != 32) continue;  // the sentinel
      ASSERT_GT(v.size(), 25u);
      nonces.push_back(v.substr(1, 24));
    }
  }
  ASSERT_EQ(nonces.size(), 6u);
  std::ranges::sort(nonces);
  EXPECT_EQ(std::ranges::adjacent_find(nonces), nonces.end()) << "a nonce is stored twice";
}

TEST(CatalogStore, FilesHoldNoIdOrRecordText) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->put("did:key:z6MkSecretPeer", bytes("profile text: edge-one")));
    ASSERT_TRUE(table->put("urn:zinq:workspace:0001", bytes("profile text: research")));
  }
  const std::string data = test::read_file(dir / "data.mdb");
  for (const char* needle : {"did:key", "urn:zinq", "profile text", "edge-one", "research"}) {
    EXPECT_EQ(data.find(needle), std::string::npos) << needle;
  }
  auto [status, dump] = test::run_command("mdb_dump -a -p " + dir.string() + " 2>&1");
  if (status == 127) GTEST_SKIP() << "mdb_dump (lmdb-utils) not installed";
  EXPECT_EQ(status, 0) << dump;
  EXPECT_NE(dump.find("database=peers"), std::string::npos) << dump;
  for (const char* needle : {"did:key", "urn:zinq", "profile text"}) {
    EXPECT_EQ(dump.find(needle), std::string::npos) << needle;
  }
}

TEST(CatalogStore, OutsideReaderOpensARecordFromTheKeyAlone) {
  if (!test::python_has("lmdb, cbor2, nacl, cryptography")) {
    GTEST_SKIP() << "python3-lmdb, python3-cbor2, python3-nacl or python3-cryptography missing";
  }
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table);
    // CBOR {"a": 1, "b": [true]}.
    const std::vector<std::uint8_t> record = {0xA2, 0x61, 'a', 0x01, 0x61, 'b', 0x81, 0xF5};
    ASSERT_TRUE(table->put("did:key:z6MkPeer", record));
  }
  auto [status, out] = test::run_python(test::kDecryptScript,
                                        dir.string() + " peers " + test::key_hex() + " did:key:z6MkPeer");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "did:key:z6MkPeer\n{'a': 1, 'b': [True]}\n");
}

// ---------------------------------------------------------------------------------------
// Opening.

TEST(CatalogStoreOpen, AnotherKeyIsWipedAndStartsEmpty) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir, 1);
    ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  }
  telemetry::LogCapture log;
  auto table = open_ok(dir, 2);
  ASSERT_TRUE(table);
  auto warned = log.with_message(kMigrating);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::LogLevel::Warn);
  EXPECT_EQ(warned[0].text("path"), dir.string());
  EXPECT_EQ(table->load_all().value().size(), 0u);
  EXPECT_EQ(log.with_message("encrypted catalog LMDB store opened").size(), 1u);
  table.reset();
  // The new key's store opens again without a wipe.
  log.clear();
  ASSERT_TRUE(open_ok(dir, 2));
  EXPECT_TRUE(log.with_message(kMigrating).empty());
}

TEST(CatalogStoreOpen, PlainEnvironmentOfTheOldFormatIsWiped) {
  if (!test::python_has("lmdb, cbor2")) GTEST_SKIP() << "python3-lmdb or python3-cbor2 missing";
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  auto [status, out] = test::run_python(R"PY(
import sys, lmdb, cbor2
env = lmdb.open(sys.argv[1], max_dbs=1)
db = env.open_db(b"peers")
with env.begin(write=True) as txn:
    txn.put(b"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", cbor2.dumps({"profile": {}}), db=db)
)PY",
                                        dir.string());
  ASSERT_EQ(status, 0) << out;
  telemetry::LogCapture log;
  auto table = open_ok(dir);
  ASSERT_TRUE(table);
  EXPECT_EQ(log.with_message(kMigrating).size(), 1u);
  EXPECT_EQ(table->load_all().value().size(), 0u);
  // The plain record is gone from the files too.
  EXPECT_EQ(test::read_file(dir / "data.mdb").find("did:key"), std::string::npos);
}

TEST(CatalogStoreOpen, GarbledDataFileIsWiped) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table && table->put("id", bytes("v")));
  }
  {
    std::fstream f(dir / "data.mdb", std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(8192, '\xAB');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  telemetry::LogCapture log;
  auto table = open_ok(dir);
  ASSERT_TRUE(table);
  EXPECT_EQ(log.with_message(kMigrating).size(), 1u);
  EXPECT_EQ(table->load_all().value().size(), 0u);
}

TEST(CatalogStoreOpen, FlippedTagFailsTheLoadAndKeepsTheFiles) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  std::string stored_key;
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")) && table->put("did:key:z6Mkb", bytes("b")));
  }
  for (const auto& [k, v] : test::raw_records(dir, "peers")) {
    if (k.size() == 32) stored_key = k;  // a record, not the sentinel
  }
  ASSERT_EQ(stored_key.size(), 32u);
  test::flip_value_byte(dir, "peers", stored_key, 0);  // the last byte of the tag

  telemetry::LogCapture log;
  auto table = open_ok(dir);
  ASSERT_TRUE(table);
  EXPECT_TRUE(log.with_message(kMigrating).empty());
  auto load = table->load_all();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), "iterator step failed: record authentication failed");
  table.reset();
  EXPECT_EQ(test::raw_records(dir, "peers").size(), 3u);  // two records and the sentinel
}

TEST(CatalogStoreOpen, RecordMovedUnderAnotherIdDoesNotOpen) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")) && table->put("did:key:z6Mkb", bytes("b")));
  }
  auto raw = test::raw_records(dir, "peers");
  std::vector<std::pair<std::string, std::string>> records;
  for (auto& r : raw) {
    if (r.first.size() == 32) records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  {
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_maxdbs(env, 1);
    ASSERT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), 0);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_dbi dbi = 0;
    mdb_dbi_open(txn, "peers", 0, &dbi);
    MDB_val k{records[0].first.size(), records[0].first.data()};
    MDB_val v{records[1].second.size(), records[1].second.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  auto table = open_ok(dir);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->load_all().error(), "iterator step failed: record authentication failed");
}

// Faults of the environment: the open fails with its text and no file is touched.
struct Fault {
  const char* step;
  int code;
  const char* text;
};

int g_fault_code = 0;
const char* g_fault_step = nullptr;
int inject(const char* step) { return std::strcmp(step, g_fault_step) == 0 ? g_fault_code : 0; }

class CatalogStoreFault : public ::testing::TestWithParam<Fault> {};

int g_syncs = 0;
int count_syncs(const char* step) {
  if (std::strcmp(step, "sync") == 0) ++g_syncs;
  return std::strcmp(step, "sync") == 0 ? g_fault_code : 0;
}

// A sync handed to another thread: none is started while one is in flight, a job destroyed
// unrun lets the next one start, a failed one is warned of, and the table closes once the job
// is gone.
TEST(CatalogStoreBackgroundSync, OneInFlightAndAFailureWarned) {
  ScratchDir scratch;
  auto table = open_ok(scratch.path() / "s");
  ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  std::vector<std::function<void()>> queued;
  const CatalogTable::Post keep = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  g_syncs = 0;
  g_fault_code = 0;
  const FaultHookScope hook(&count_syncs);
  telemetry::LogCapture log;
  EXPECT_TRUE(table->flush_in_background(keep, std::chrono::seconds(0)));
  EXPECT_FALSE(table->flush_in_background(keep, std::chrono::seconds(0)));  // one in flight
  ASSERT_EQ(queued.size(), 1u);
  queued.clear();  // destroyed unrun
  EXPECT_EQ(g_syncs, 0);
  EXPECT_TRUE(table->flush_in_background(keep, std::chrono::seconds(0)));
  EXPECT_FALSE(table->flush_in_background(keep, std::chrono::hours(1)));  // within the interval
  ASSERT_EQ(queued.size(), 1u);
  g_fault_code = EIO;
  queued[0]();
  queued.clear();
  EXPECT_EQ(g_syncs, 1);
  const auto warned = log.with_message("catalog store sync failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("error"), std::string(mdb_strerror(EIO)));
  g_fault_code = 0;
  EXPECT_TRUE(table->flush_in_background(keep, std::chrono::seconds(0)));
  std::thread runner([job = std::move(queued.at(0))] { job(); });
  table.reset();  // waits for the job, then closes
  runner.join();
  EXPECT_EQ(g_syncs, 2);
}

// A sync falling due while one is in flight is run by that job once its own sync has ended,
// with no further write; one not yet due is not.
TEST(CatalogStoreBackgroundSync, ASyncDueWhileOneIsInFlightFollowsIt) {
  ScratchDir scratch;
  auto table = open_ok(scratch.path() / "s");
  ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  std::vector<std::function<void()>> queued;
  const CatalogTable::Post keep = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  g_syncs = 0;
  g_fault_code = 0;
  const FaultHookScope hook(&count_syncs);
  ASSERT_TRUE(table->flush_in_background(keep, std::chrono::seconds(0)));
  ASSERT_TRUE(table->put("did:key:z6Mkb", bytes("b")));
  EXPECT_FALSE(table->flush_in_background(keep, std::chrono::seconds(0)));  // due, one in flight
  EXPECT_FALSE(table->flush_in_background(keep, std::chrono::hours(1)));    // not due
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(g_syncs, 2);
  queued.clear();
  EXPECT_TRUE(table->flush_in_background(keep, std::chrono::seconds(0)));  // the flag is free
}

// A sync whose job cannot be made leaves no flag behind: the next due write starts its sync
// and the table closes.
TEST(CatalogStoreBackgroundSync, AJobThatCannotBeMadeLeavesNoFlag) {
  ScratchDir scratch;
  auto table = open_ok(scratch.path() / "s");
  ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  std::vector<std::function<void()>> queued;
  const CatalogTable::Post keep = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  bool threw = false;
  try {
    t_refuse_next_allocation = true;
    (void)table->flush_in_background(keep, std::chrono::seconds(0));
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  t_refuse_next_allocation = false;
  EXPECT_TRUE(threw);
  const bool started = table->flush_in_background(keep, std::chrono::seconds(0));
  EXPECT_TRUE(started);
  queued.clear();
  // A flag left set would make the close wait for ever: the table is then left open, so that
  // the fault shows as this failure rather than a hang.
  if (!started) (void)new std::shared_ptr<CatalogTable>(std::move(table));
}

// A sync the test holds until it lets go; letting go is also done when the test ends early.
struct HeldSync {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};
HeldSync g_held;
int hold_sync(const char* step) {
  if (std::strcmp(step, "sync") != 0) return 0;
  std::unique_lock lock(g_held.mu);
  g_held.entered = true;
  g_held.changed.notify_all();
  g_held.changed.wait(lock, [] { return g_held.released; });
  return 0;
}

// Dropping the last table while its sync runs on another thread waits for that sync to end.
TEST(CatalogStoreBackgroundSync, ClosingWaitsForTheSyncInFlight) {
  ScratchDir scratch;
  auto table = open_ok(scratch.path() / "s");
  ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  g_held.entered = g_held.released = false;
  const FaultHookScope hook(&hold_sync);
  struct Release {
    ~Release() { g_held.release(); }
  } release_on_exit;
  std::thread runner;
  const CatalogTable::Post on_a_thread = [&](std::function<void()> job) {
    runner = std::thread(std::move(job));
  };
  ASSERT_TRUE(table->flush_in_background(on_a_thread, std::chrono::seconds(0)));
  {
    std::unique_lock lock(g_held.mu);
    g_held.changed.wait(lock, [] { return g_held.entered; });
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    table.reset();
    closed = true;
  });
  // Time for a close that does not wait to return; one that waits cannot, however long.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load());
  g_held.release();
  closer.join();
  runner.join();
  EXPECT_TRUE(closed.load());
  auto again = open_ok(scratch.path() / "s");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->load_all().value().size(), 1u);
}

TEST_P(CatalogStoreFault, GivesItsTextAndLeavesTheFiles) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "s";
  {
    auto table = open_ok(dir);
    ASSERT_TRUE(table && table->put("did:key:z6Mka", bytes("a")));
  }
  const std::string before = test::read_file(dir / "data.mdb");
  g_fault_code = GetParam().code;
  g_fault_step = GetParam().step;
  detail::open_fault.store(&inject);
  telemetry::LogCapture log;
  auto table = open_catalog_store(dir, test_key(), "peers", kMap, 1);
  detail::open_fault.store(nullptr);
  ASSERT_FALSE(table);
  const std::string expected = *GetParam().text
                                   ? std::string(GetParam().text)
                                   : "failed to open LMDB at " + dir.string() + ": " + mdb_strerror(GetParam().code);
  EXPECT_EQ(table.error(), expected);
  EXPECT_TRUE(log.with_message(kMigrating).empty());
  EXPECT_TRUE(test::read_file(dir / "data.mdb") == before) << "data.mdb was changed";
  auto again = open_ok(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->load_all().value().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CatalogStoreFault,
    ::testing::Values(
        Fault{"env_open", MDB_READERS_FULL, ""}, Fault{"env_open", ENOSPC, ""},
        Fault{"env_open", EIO, ""}, Fault{"env_open", EACCES, ""},
        Fault{"write_txn", MDB_READERS_FULL,
              "failed to begin write transaction: MDB_READERS_FULL: Environment maxreaders limit reached"},
        Fault{"dbi_open", MDB_MAP_FULL,
              "failed to create database: MDB_MAP_FULL: Environment mapsize limit reached"},
        Fault{"commit", ENOSPC, "failed to commit database creation: No space left on device"}),
    [](const auto& info) { return std::string(info.param.step) + "_" + std::to_string(info.index); });

}  // namespace
}  // namespace zinq::catalog_core
