// Opening the workspace catalog: the two fallbacks to memory with their WARN, a clean start
// over stores, a restart that counts every stored profile as seen at start-up, and a stored
// record that does not decode (memory, files untouched).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <zinq/runtime/time.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/commands.hpp>

#include "catalog_test_support.hpp"
#include "workspace_catalog_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using namespace std::chrono_literals;
using telemetry::LogCapture;
using telemetry::LogLevel;
using test::profile;
using test::ws;

// The catalog is opened here with and without a directory and a root key, and the log tells which
// way the open went: loaded from disk, in memory for want of inputs, or in memory after a failure.
// The fixture shares one harness clock, one scratch directory and one root key among the steps of
// a test, so a second open meets the files of the first. Between two opens of the same directory
// the first actor must have closed its stores, which close() waits for by watching for the actor's
// exit message.
constexpr const char* kInMemory =
    "workspace catalog falling back to in-memory (no data path or root workspace master key)";
// Used when both inputs were given but opening or loading failed. Unlike the message above, it
// carries an error field.
constexpr const char* kFallback =
    "failed to open workspace catalog LMDB — falling back to in-memory";
constexpr const char* kExiting = "workspace catalog actor exiting";

// Reads the whole file as bytes. A file that cannot be opened gives an empty string and no error,
// so callers that compare contents must check for that first.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class OpenTest : public ::testing::Test {
 protected:
  // Only a path: the fixture does not create the directory, so a test can tell whether the open
  // made anything below it.
  std::filesystem::path data() const { return dir_.path() / "data"; }
  // Drops the handle and lets the runtime run until the actor has closed its stores.
  void close(std::optional<WorkspaceCatalog>& catalog, const LogCapture& logs) {
    // The capture may already hold the exit of an earlier actor, so the wait looks for one message
    // more than there were, not for the first.
    const auto before = logs.with_message(kExiting).size();
    catalog.reset();
    // Gives up after 5000 sleeps of 1 ms, so an actor that does not exit fails the assertion below
    // instead of hanging the test.
    for (int i = 0; i < 5000 && logs.with_message(kExiting).size() == before; ++i) {
      ASSERT_TRUE(h_.rt->block_on(runtime::sleep_for(1ms)));
    }
    ASSERT_GT(logs.with_message(kExiting).size(), before);
  }
  test::Harness h_;
  catalog_core::test::ScratchDir dir_;
  security::Secret32 root_ = catalog_core::test::test_key(9);
};

TEST_F(OpenTest, MissingInputsFallBackToMemory) {
  struct Row {
    bool with_dir;
    bool with_key;
  };
  // The fourth combination, both inputs present, opens the stores on disk and is left to the tests
  // below.
  for (const Row row : {Row{false, true}, Row{true, false}, Row{false, false}}) {
    // A new capture for each row, so that the count of one warning is for this open alone.
    LogCapture logs;
    std::optional<std::filesystem::path> dir;
    if (row.with_dir) dir = data();
    // A null pointer stands for the missing key and an empty optional for the missing directory.
    auto catalog = open_workspace_catalog(h_.options(), dir, row.with_key ? &root_ : nullptr);
    auto warns = logs.with_message(kInMemory);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, LogLevel::Warn);
    EXPECT_TRUE(warns[0].fields.empty());
    h_.run(catalog.upsert_workspace(profile(ws(1))));
    EXPECT_EQ(h_.run(catalog.workspace_count()), 1u);
    // Even the row that names a directory leaves nothing there: without a key no store is created.
    EXPECT_FALSE(std::filesystem::exists(data() / "workspace-catalog"));
  }
}

TEST_F(OpenTest, CleanStartThenRestartCountsStoredProfilesAsSeenAtStartUp) {
  LogCapture logs;
  // Held in an optional so that close() can drop the handle and the same variable can take the
  // reopened catalog.
  std::optional<WorkspaceCatalog> catalog = open_workspace_catalog(h_.options(), data(), &root_);
  auto loaded = logs.with_message("workspace catalog loaded from LMDB");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].text("count"), std::nullopt);  // numbers, not texts
  ASSERT_NE(loaded[0].field("count"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(data() / "workspace-catalog"));
  EXPECT_TRUE(std::filesystem::exists(data() / "workspace-catalog-hosts"));
  for (unsigned n = 1; n <= 3; ++n) h_.run(catalog->upsert_workspace(profile(ws(n))));
  h_.run(catalog->register_hosting(test::hosting(ws(1), test::node(1))));
  (void)h_.run(catalog->workspace_count());
  close(catalog, logs);

  // Two days later: every stored profile was seen at start-up, so a day's eviction keeps all.
  const auto start = test::kNoon + 48h;
  *h_.now = start;
  // Clears the first open's "loaded" message, so that the single one expected next comes from the
  // restart.
  logs.clear();
  catalog = open_workspace_catalog(h_.options(), data(), &root_);
  ASSERT_EQ(logs.with_message("workspace catalog loaded from LMDB").size(), 1u);
  EXPECT_TRUE(logs.with_message(kFallback).empty());
  EXPECT_EQ(h_.run(catalog->workspace_count()), 3u);
  for (unsigned n = 1; n <= 3; ++n) {
    // The time is that of the restart, not the one at which the profiles were written two days
    // before.
    EXPECT_EQ(h_.run(catalog->get_workspace(ws(n))).value().last_seen, start);
  }
  EXPECT_EQ(h_.run(catalog->hosts_of(ws(1))).size(), 1u);
  *h_.now = start + 86'400s;
  // The limit itself is still fresh: an age of 86400 s against a maximum of 86400 s is kept, and
  // one second more evicts all three.
  EXPECT_EQ(h_.run(catalog->evict_stale(86'400s)), 0u);
  *h_.now = start + 86'401s;
  EXPECT_EQ(h_.run(catalog->evict_stale(86'400s)), 3u);
}

TEST_F(OpenTest, ARecordThatDoesNotDecodeLeavesTheFilesAndRunsInMemory) {
  {
    // Derived from the same root key that the open is given below. With another key the store
    // itself would not match, and the test would not get as far as the bad record.
    auto key = security::derive_discovery_store_key(root_);
    auto table = catalog_core::open_catalog_store(data() / "workspace-catalog", key,
                                                  kWorkspacesTable, kWorkspaceCatalogMapSize, 1);
    ASSERT_TRUE(table);
    std::vector<std::uint8_t> bytes;
    protocol::encode_workspace_profile(profile(ws(1)), bytes);
    // The value is a well-formed profile; only the record's key is wrong, so it is the key that
    // has to stop the load.
    ASSERT_TRUE((*table)->put("urn:zinq:workspace:not-a-uuid", bytes));
  }
  // Taken after the block above has released the table, so the bytes are those the open will find.
  const auto before = file_bytes(data() / "workspace-catalog" / "data.mdb");
  // Without this, a wrong path would compare one empty string with another at the end and pass.
  ASSERT_FALSE(before.empty());
  LogCapture logs;
  auto catalog = open_workspace_catalog(h_.options(), data(), &root_);
  auto warns = logs.with_message(kFallback);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, LogLevel::Warn);
  const auto error = warns[0].text("error").value_or("");
  // The load's own error is carried in the warning, which shows that the fallback came from
  // reading a record.
  EXPECT_NE(error.find("iterator step failed: "), std::string::npos) << error;
  EXPECT_EQ(h_.run(catalog.workspace_count()), 0u);
  // The catalog has to go on working in memory, and this write must not reach the file compared
  // below.
  h_.run(catalog.upsert_workspace(profile(ws(2))));
  EXPECT_EQ(h_.run(catalog.workspace_count()), 1u);
  EXPECT_EQ(file_bytes(data() / "workspace-catalog" / "data.mdb"), before);
}

}  // namespace
}  // namespace zinq::workspace_catalog
