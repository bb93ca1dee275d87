// The workspace catalog's two stores: where they live, their open messages, the six
// operations and the batches (writes and deletions), migration of one store without the
// other, what an outside reader sees; and the reading rules of the stored records, with
// inputs written by python3-cbor2.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <zinq/telemetry/capture.hpp>
#include <zinq/workspace_catalog/store.hpp>

#include "catalog_test_support.hpp"

namespace zinq::workspace_catalog {
namespace {

using catalog_core::test::ScratchDir;
using catalog_core::test::test_key;

// The two encrypted stores, one for workspace profiles and one for hosting lists, are written
// through their own interface and checked by loading everything back. Batches are compared with
// the same changes made singly in a second pair of stores. Python scripts serve as an independent
// party that decrypts the files, derives the key or writes and reads the CBOR records; tests that
// need them are skipped where the modules are missing. Stores are closed by leaving a scope before
// the same directory is reopened or read from outside.
constexpr const char* kWsA = "urn:zinq:workspace:0b8f8c7e-2d4a-4b6e-9a51-3c2f1d0e9a01";
// Sorts after kWsA (7c after 0b). Tests that write this one first rely on that to show that
// loading follows key order.
constexpr const char* kWsB = "urn:zinq:workspace:7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
// Serves both as an owner of the profiles and as the hosting node.
constexpr const char* kPeer = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr const char* kMigrating = "migrating catalog store to encrypted format — clearing old data";

core::WorkspaceId ws(const char* text) { return core::parse_workspace_id(text).value(); }

// The name passes through the normalising constructor, so "Beta" is kept as "beta". The time has a
// fraction of a second, so a store that cut it off would fail the equality checks.
protocol::WorkspaceProfile profile(const char* id, const char* name) {
  protocol::WorkspaceProfile p;
  p.workspace_id = ws(id);
  p.name = core::workspace_name_from_text(name).value();
  p.member_count = 3;
  p.owner_dids = {kPeer};
  p.last_seen = protocol::parse_instant("2026-12-17T11:13:56.120Z").value();
  return p;
}

// Two hostings of one workspace differ only in the loaded flag, since the node is the same for all
// of them.
protocol::WorkspaceHosting hosting(const char* id, bool loaded) {
  protocol::WorkspaceHosting h;
  h.workspace_id = ws(id);
  h.node_id = core::parse_node_id_text(kPeer).value();
  h.is_loaded = loaded;
  return h;
}

TEST(WorkspaceCatalogStore, HostingDirectorySitsBesideTheCatalog) {
  EXPECT_EQ(hosting_store_directory("/srv/zinq/workspace-catalog"), "/srv/zinq/workspace-catalog-hosts");
  // A bare name has no parent directory to put a sibling in; the hosting directory then goes below
  // the catalog's own.
  EXPECT_EQ(hosting_store_directory("workspace-catalog"), "workspace-catalog/workspace-catalog-hosts");
}

class WorkspaceStores : public ::testing::Test {
 protected:
  // Makes a new key for each call because opening wipes the one passed in; a key kept by the
  // fixture would serve once only.
  WorkspaceCatalogStores open(std::uint8_t key_byte = 1) {
    auto key = test_key(key_byte);
    auto stores = open_workspace_catalog_stores(catalog(), key);
    EXPECT_TRUE(key == security::Secret32{}) << "the caller's key was not wiped";
    return stores;
  }
  // The "data" level is not created here, so a fresh open also has to make missing parent
  // directories.
  std::filesystem::path catalog() const { return scratch_.path() / "data" / "workspace-catalog"; }
  std::filesystem::path hosts() const { return scratch_.path() / "data" / "workspace-catalog-hosts"; }
  ScratchDir scratch_;
};

TEST_F(WorkspaceStores, FreshOpenMakesBothStoresSideBySide) {
  telemetry::LogCapture log;
  auto stores = open();
  ASSERT_TRUE(stores.workspaces && stores.hostings);
  std::vector<std::string> infos;
  for (const auto& e : log.events()) {
    // Other levels are left out, so the comparison below is about the Info messages alone.
    if (e.level != telemetry::LogLevel::Info) continue;
    // A missing field becomes "-", which keeps the messages that name a table apart from those
    // that do not.
    infos.push_back(e.message + " " + e.text("path").value_or("") + " " + e.text("db_name").value_or("-"));
  }
  // Each store logs twice, first from the shared catalog layer with its table name and then from
  // its own open. The profiles come before the hostings, and the order is part of the check.
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "encrypted catalog LMDB store opened " + catalog().string() + " workspaces",
                       "encrypted workspace catalog LMDB store opened " + catalog().string() + " -",
                       "encrypted catalog LMDB store opened " + hosts().string() + " hosting",
                       "encrypted workspace hosting LMDB store opened " + hosts().string() + " -"}));
  EXPECT_TRUE(stores.workspaces->load_all_workspaces().value().empty());
  EXPECT_TRUE(stores.hostings->load_all_hostings().value().empty());
  EXPECT_TRUE(std::filesystem::is_directory(catalog()) && std::filesystem::is_directory(hosts()));
}

TEST_F(WorkspaceStores, TheSixOperations) {
  auto stores = open();
  ASSERT_TRUE(stores.workspaces && stores.hostings);
  auto& profiles = *stores.workspaces;
  auto& hostings = *stores.hostings;
  // Written in reverse key order, so that finding kWsA first after the load shows sorting and not
  // insertion order.
  ASSERT_TRUE(profiles.put_workspace(ws(kWsB), profile(kWsB, "Beta")));
  ASSERT_TRUE(profiles.put_workspace(ws(kWsA), profile(kWsA, "Alpha")));
  auto all = profiles.load_all_workspaces().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, ws(kWsA));
  EXPECT_EQ(all[0].second, profile(kWsA, "Alpha"));
  // The normalised form comes back, not the spelling given to profile().
  EXPECT_EQ(all[1].second.name.as_str(), "beta");

  const auto verified = protocol::parse_instant("2026-12-18T00:00:00Z").value();
  // The result holds a flag besides a possible error: true if the record was there to update,
  // false if not. An absent id is therefore no failure.
  EXPECT_EQ(profiles.update_verification(ws(kWsA), verified), true);
  const auto missing = ws("urn:zinq:workspace:00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(profiles.update_verification(missing, verified), false);
  all = profiles.load_all_workspaces().value();
  ASSERT_EQ(all.size(), 2u);
  // Built anew and changed in one field, so the comparison also shows that the update left every
  // other field as it was.
  auto expected = profile(kWsA, "Alpha");
  expected.last_verified = verified;
  EXPECT_EQ(all[0].second, expected);
  EXPECT_EQ(profiles.delete_catalog_key(missing), false);
  EXPECT_EQ(profiles.delete_catalog_key(ws(kWsB)), true);
  EXPECT_EQ(profiles.load_all_workspaces().value().size(), 1u);

  // Both entries name the same workspace and node. The store keeps the list as given, without
  // merging them or changing their order.
  const std::vector<protocol::WorkspaceHosting> list = {hosting(kWsA, true), hosting(kWsA, false)};
  ASSERT_TRUE(hostings.put_hostings(ws(kWsA), list));
  auto hosted = hostings.load_all_hostings().value();
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].second, list);
  // An empty list is refused as an error. It is neither stored nor taken as a request to delete;
  // removal goes through delete_catalog_key.
  auto empty = hostings.put_hostings(ws(kWsB), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(),
            std::string("discovery store transaction failed: put failed for ") + kWsB + ": empty hosting list");
  EXPECT_EQ(hostings.delete_catalog_key(ws(kWsA)), true);
  // The second deletion finds nothing and says so with false, not with an error.
  EXPECT_EQ(hostings.delete_catalog_key(ws(kWsA)), false);
}

// The batches store what the single writes store; one with an empty hosting list is refused
// whole, its good lists included.
TEST_F(WorkspaceStores, BatchesStoreWhatTheSingleWritesStore) {
  auto stores = open();
  ASSERT_TRUE(stores.workspaces && stores.hostings);
  ScratchDir other;
  // The second pair has its own directory, and its own key object since the open above has wiped
  // the other. Contents are compared after decoding, so the encrypted files need not be equal.
  auto key = test_key(1);
  auto single = open_workspace_catalog_stores(other.path() / "workspace-catalog", key);
  ASSERT_TRUE(single.workspaces && single.hostings);

  // Carries a verification time, so that the batch is also checked on an optional field that the
  // other profile lacks.
  auto verified = profile(kWsB, "Beta");
  verified.last_verified = protocol::parse_instant("2026-12-18T00:00:00Z").value();
  const std::vector<protocol::WorkspaceProfile> batch = {verified, profile(kWsA, "Alpha")};
  ASSERT_TRUE(single.workspaces->put_workspace(ws(kWsB), batch[0]));
  ASSERT_TRUE(single.workspaces->put_workspace(ws(kWsA), batch[1]));
  // The batch takes pointers, so the profiles must outlive the call. No ids are passed along: each
  // record's key comes from the profile itself.
  const std::vector<const protocol::WorkspaceProfile*> refs = {&batch[0], &batch[1]};
  ASSERT_TRUE(stores.workspaces->put_workspaces(refs));
  EXPECT_EQ(stores.workspaces->load_all_workspaces().value(),
            single.workspaces->load_all_workspaces().value());

  const auto a = ws(kWsA);
  const auto b = ws(kWsB);
  const std::vector<protocol::WorkspaceHosting> list_a = {hosting(kWsA, true)};
  const std::vector<protocol::WorkspaceHosting> list_b = {hosting(kWsB, false),
                                                          hosting(kWsB, true)};
  ASSERT_TRUE(single.hostings->put_hostings(a, list_a));
  ASSERT_TRUE(single.hostings->put_hostings(b, list_b));
  // Each entry points to an id and to its list; both must stay alive until the call returns.
  const std::vector<HostingStore::List> lists = {{&a, &list_a}, {&b, &list_b}};
  ASSERT_TRUE(stores.hostings->put_hosting_lists(lists));
  EXPECT_EQ(stores.hostings->load_all_hostings().value(),
            single.hostings->load_all_hostings().value());

  const auto c = ws("urn:zinq:workspace:00000000-0000-4000-8000-000000000001");
  const std::vector<protocol::WorkspaceHosting> none;
  const std::vector<protocol::WorkspaceHosting> list_c = {hosting(kWsA, false)};
  // The good list stands before the empty one, so a batch that wrote as it went would leave the
  // good one behind.
  const std::vector<HostingStore::List> refused = {{&c, &list_c}, {&a, &none}};
  auto failed = stores.hostings->put_hosting_lists(refused);
  ASSERT_FALSE(failed);
  // The error names the workspace with the empty list, not the first one of the batch.
  EXPECT_EQ(failed.error().to_string(),
            std::string("discovery store transaction failed: put failed for ") + kWsA +
                ": empty hosting list");
  // Neither change took place: the new id is absent, and kWsA still has the list it had before.
  EXPECT_EQ(stores.hostings->load_all_hostings().value(),
            single.hostings->load_all_hostings().value());
}

// A batch's deletions take out what the single deletes take out, in the transaction of its
// writes; an id not stored is no failure.
TEST_F(WorkspaceStores, BatchesDeleteWhatTheSingleDeletesDelete) {
  auto stores = open();
  ASSERT_TRUE(stores.workspaces && stores.hostings);
  ScratchDir other;
  auto key = test_key(1);
  auto single = open_workspace_catalog_stores(other.path() / "workspace-catalog", key);
  ASSERT_TRUE(single.workspaces && single.hostings);
  const auto a = ws(kWsA);
  const auto b = ws(kWsB);
  const auto absent = ws("urn:zinq:workspace:00000000-0000-4000-8000-000000000001");
  const auto alpha = profile(kWsA, "Alpha");
  const auto beta = profile(kWsB, "Beta");
  const std::vector<protocol::WorkspaceHosting> list_a = {hosting(kWsA, true)};
  const std::vector<protocol::WorkspaceHosting> list_b = {hosting(kWsB, false)};
  // Both pairs start from the same four records, so any difference at the end comes from the way
  // the changes were made.
  for (auto* s : {&stores, &single}) {
    ASSERT_TRUE(s->workspaces->put_workspace(a, alpha));
    ASSERT_TRUE(s->workspaces->put_workspace(b, beta));
    ASSERT_TRUE(s->hostings->put_hostings(a, list_a));
    ASSERT_TRUE(s->hostings->put_hostings(b, list_b));
  }
  auto renamed = profile(kWsB, "Beta renamed");
  ASSERT_TRUE(single.workspaces->put_workspace(b, renamed));
  // Checked only for success: the flag inside the result is not looked at here.
  ASSERT_TRUE(single.workspaces->delete_catalog_key(a));
  ASSERT_TRUE(single.hostings->delete_catalog_key(b));
  const std::vector<const protocol::WorkspaceProfile*> refs = {&renamed};
  const std::vector<core::WorkspaceId> erased_profiles = {a, absent};
  // One call overwrites kWsB and removes kWsA. The absent id stands in the same list to show that
  // it does not spoil the rest.
  ASSERT_TRUE(stores.workspaces->write_workspaces(refs, erased_profiles));
  const std::vector<core::WorkspaceId> erased_lists = {b, absent};
  // A batch may consist of deletions alone; the empty list of writes is not the empty hosting list
  // that is refused.
  ASSERT_TRUE(stores.hostings->write_hosting_lists({}, erased_lists));
  EXPECT_EQ(stores.workspaces->load_all_workspaces().value(),
            single.workspaces->load_all_workspaces().value());
  EXPECT_EQ(stores.hostings->load_all_hostings().value(),
            single.hostings->load_all_hostings().value());
  // Equality alone would also hold for two empty stores. One list, that of kWsA, must be left.
  EXPECT_EQ(stores.hostings->load_all_hostings().value().size(), 1u);
}

TEST_F(WorkspaceStores, KeyThatIsNoWorkspaceIdFailsTheLoad) {
  auto key = test_key();
  // Goes to the layer below the store, since the store's own writes take a parsed id and could not
  // produce this key.
  auto table = catalog_core::open_catalog_store(catalog(), key, "workspaces", kWorkspaceCatalogMapSize, 1);
  ASSERT_TRUE(table);
  std::vector<std::uint8_t> bytes;
  protocol::encode_workspace_profile(profile(kWsA, "a"), bytes);
  ASSERT_TRUE((*table)->put("urn:zinq:workspace:not-a-uuid", bytes));
  // Wraps the table that is already open, so the directory is not opened a second time.
  WorkspaceStore store(*table);
  auto load = store.load_all_workspaces();
  ASSERT_FALSE(load);
  // One bad key fails the whole load; the record is not skipped. The prefix names the step and the
  // text after it the reason.
  EXPECT_TRUE(load.error().text().starts_with("iterator step failed: ")) << load.error().text();
  EXPECT_NE(load.error().text().find("invalid UUID after prefix"), std::string::npos) << load.error().text();
}

TEST_F(WorkspaceStores, AnotherKeyMigratesOnlyTheStoreThatFails) {
  {
    // The scope closes both stores before they are opened again, one with another key and one with
    // the same.
    auto stores = open(1);
    ASSERT_TRUE(stores.workspaces->put_workspace(ws(kWsA), profile(kWsA, "a")));
    ASSERT_TRUE(stores.hostings->put_hostings(ws(kWsA), {hosting(kWsA, true)}));
  }
  telemetry::LogCapture log;
  auto other = test_key(2);
  auto profiles = open_workspace_store(catalog(), other);
  // Gets the key it was written with, so it must open as it stands, whatever happened to the
  // profiles beside it.
  auto hostings = open_hosting_store(hosts(), test_key(1));
  ASSERT_TRUE(profiles && hostings);
  auto warned = log.with_message(kMigrating);
  // A single warning, with the profiles' path, shows that the migration did not spread to the
  // hosting store.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("path"), catalog().string());
  // The old profiles cannot be read under the new key, so migrating means starting empty; the
  // hosting list is still there.
  EXPECT_TRUE(profiles->load_all_workspaces().value().empty());
  EXPECT_EQ(hostings->load_all_hostings().value().size(), 1u);
}

TEST_F(WorkspaceStores, OutsideReaderSeesTheProfileAndNoSeedPhrase) {
  if (!catalog_core::test::python_has("lmdb, cbor2, nacl, cryptography")) {
    GTEST_SKIP() << "python3-lmdb, python3-cbor2, python3-nacl or python3-cryptography missing";
  }
  // A profile as a peer might send it, seed phrase included.
  auto [gen_status, gen] = catalog_core::test::run_python(
      R"PY(
import sys, cbor2
print(cbor2.dumps({"workspace_id": sys.argv[1], "name": "Research Notes", "kind": "workspace",
                   "seed_phrase": "abandon abandon about", "page_count": 12}).hex())
)PY",
      kWsA);
  ASSERT_EQ(gen_status, 0) << gen;
  std::vector<std::uint8_t> input;
  // Turns two hex digits into one byte. The bound i + 1 < size leaves out the newline that print
  // adds, as it has no second character to go with.
  for (std::size_t i = 0; i + 1 < gen.size(); i += 2) input.push_back(static_cast<std::uint8_t>(std::stoi(gen.substr(i, 2), nullptr, 16)));
  auto received = protocol::decode_workspace_profile(input);
  // Decoding accepts the unknown seed_phrase key and does not keep it, so the profile written
  // below no longer carries it.
  ASSERT_TRUE(received) << received.error().to_string();
  {
    auto stores = open();
    // Written inside a scope of its own, so the store is closed before Python opens the files.
    ASSERT_TRUE(stores.workspaces->put_workspace(ws(kWsA), *received));
  }
  // The added lines use the variables plain and n that the shared script sets, so they have to
  // follow any change to that script.
  auto [status, out] = catalog_core::test::run_python(
      std::string(catalog_core::test::kDecryptScript) +
          "m = cbor2.loads(plain[4 + n:])\nprint(sorted(m.keys()))\nprint(m['name'], m['page_count'])\n",
      catalog().string() + " workspaces " + catalog_core::test::key_hex() + " " + kWsA);
  EXPECT_EQ(status, 0) << out;
  // "Research Notes" was normalised on reading, while the page count came through unchanged.
  EXPECT_NE(out.find("research-notes 12"), std::string::npos) << out;
  EXPECT_EQ(out.find("seed_phrase"), std::string::npos) << out;
  // Looks for plain text in the raw files: the id prefix, the start of the name as stored, and a
  // word of the phrase.
  for (const auto& dir : {catalog(), hosts()}) {
    const std::string data = catalog_core::test::read_file(dir / "data.mdb");
    for (const char* needle : {"urn:zinq", "research", "abandon"}) {
      EXPECT_EQ(data.find(needle), std::string::npos) << needle;
    }
  }
  auto [dump_status, dump] = catalog_core::test::run_command("mdb_dump -a -p " + catalog().string() + " 2>&1");
  // 127 is the shell's status for a command that was not found. Without mdb_dump these two checks
  // are left out and the test still counts.
  if (dump_status != 127) {
    EXPECT_EQ(dump.find("urn:zinq"), std::string::npos);
    EXPECT_EQ(dump.find("research"), std::string::npos);
  }
}

TEST_F(WorkspaceStores, KeyFromTheRootMasterKeyAsAnOutsideReaderDerivesIt) {
  if (!catalog_core::test::python_has("lmdb, cbor2, nacl, cryptography")) {
    GTEST_SKIP() << "python3-lmdb, python3-cbor2, python3-nacl or python3-cryptography missing";
  }
  const auto root_wmk = test_key(0x60);
  {
    // Takes the root key and derives the store key itself, where the fixture's open() passes a
    // store key directly.
    auto stores = open_workspace_catalog_stores_with_root_key(catalog(), root_wmk);
    ASSERT_TRUE(stores.workspaces && stores.hostings);
    ASSERT_TRUE(stores.hostings->put_hostings(ws(kWsB), {hosting(kWsB, true)}));
  }
  // Computed outside the C++ code from the same root key and the label, so a change to the
  // derivation on one side alone makes the decryption fail.
  const auto store_key =
      catalog_core::test::outside_store_key(catalog_core::test::key_hex(0x60), "zinq-discovery-store-v1");
  auto [status, out] = catalog_core::test::run_python(catalog_core::test::kDecryptScript,
                                                      hosts().string() + " hosting " + store_key + " " + kWsB);
  EXPECT_EQ(status, 0) << out;
  // The whole output is compared: the id, then the decoded list with its keys in the order they
  // were written.
  EXPECT_EQ(out, std::string(kWsB) + "\n[{'workspace_id': '" + kWsB + "', 'node_id': '" + kPeer +
                     "', 'is_loaded': True}]\n");
}

// ---------------------------------------------------------------------------------------
// Reading rules of the stored records. Each input is a python expression that cbor2 writes;
// the outcome is the profile's written form read back by cbor2 (as repr) or the error text.

struct ReadRow {
  const char* name;
  const char* python;  // a map; W is the workspace id text
  const char* outcome;
};

// Decodes the input and encodes it again, so defaults filled in and keys dropped become visible.
// Success gives plain hex and failure a text starting with "error: ", which hex cannot be mistaken
// for, as it has no colon or space.
std::string outcome_of(const std::vector<std::uint8_t>& input, bool hosting_list) {
  std::vector<std::uint8_t> written;
  if (hosting_list) {
    auto list = decode_hosting_list(input);
    if (!list) return "error: " + list.error().to_string();
    written = encode_hosting_list(*list);
  } else {
    auto p = protocol::decode_workspace_profile(input);
    if (!p) return "error: " + p.error().to_string();
    protocol::encode_workspace_profile(*p, written);
  }
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (auto b : written) {
    // High half first, as bytes.fromhex in the checking script expects: 0xa5 gives "a5".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

TEST(WorkspaceRecords, ReadingRulesAgainstCbor2) {
  if (!catalog_core::test::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  // Worked cases: an empty name reads as 'unnamed'; 10:00 at +02:00 comes back as 08:00Z; a
  // member_count of 2**32 - 1 is kept as 4294967295 while 2**32 is refused; unknown keys vanish;
  // None and undefined count as absent, so those fields are not written back.
  const std::vector<ReadRow> rows = {
      {"minimal", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace'}",
       "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'visibility': 'private', 'member_count': 0, "
       "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}"},
      {"no kind", "{'workspace_id': W, 'name': 'x'}", "error: Semantic(None, \"missing field `kind`\")"},
      {"no id", "{'name': 'x', 'kind': 'wallet'}", "error: Semantic(None, \"missing field `workspace_id`\")"},
      {"no name", "{'workspace_id': W, 'kind': 'wallet'}", "error: Semantic(None, \"missing field `name`\")"},
      {"extra key and byte-string keys",
       "{b'workspace_id': W, b'name': 'x', b'kind': 'system', 'color': [1, {2: 3}]}",
       "{'workspace_id': W, 'name': 'x', 'kind': 'system', 'visibility': 'private', 'member_count': 0, "
       "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}"},
      {"null and undefined as absent",
       "{'workspace_id': W, 'name': 'x', 'kind': 'derived', 'caller_role': None, 'join_policy': cbor2.undefined, "
       "'last_seen': None, 'parent_id': cbor2.undefined}",
       "{'workspace_id': W, 'name': 'x', 'kind': 'derived', 'visibility': 'private', 'member_count': 0, "
       "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}"},
      {"caller role Guest", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'caller_role': 'Guest'}",
       "error"},
      {"empty name", "{'workspace_id': W, 'name': '', 'kind': 'host_root'}",
       "{'workspace_id': W, 'name': 'unnamed', 'kind': 'host_root', 'visibility': 'private', 'member_count': 0, "
       "'page_count': 0, 'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}"},
      {"name of 64 bytes", "{'workspace_id': W, 'name': 'a' * 64, 'kind': 'workspace'}", "error"},
      {"member_count 2**32", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'member_count': 2**32}",
       "error"},
      {"is_active 1", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'is_active': 1}", "error"},
      {"retention forms and times",
       "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'member_count': 2**32 - 1, "
       "'retention_policy': {'OnDemand': {'idle_ttl': 300, 'other': 1}}, 'source': 'mdns', "
       "'last_seen': '2025-03-01T10:00:00+02:00', 'last_verified': '2025-03-01T10:00:00.000001Z'}",
       "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'visibility': 'private', 'member_count': 4294967295, "
       "'retention_policy': {'OnDemand': {'idle_ttl': 300}}, 'source': 'mdns', "
       "'last_seen': '2025-03-01T08:00:00Z', 'last_verified': '2025-03-01T10:00:00.000001Z', 'page_count': 0, "
       "'branch_count': 0, 'mount_count': 0, 'is_active': False, 'is_loaded': False}"},
      {"AlwaysLoaded", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'retention_policy': 'AlwaysLoaded'}",
       "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'visibility': 'private', 'member_count': 0, "
       "'retention_policy': 'AlwaysLoaded', 'page_count': 0, 'branch_count': 0, 'mount_count': 0, "
       "'is_active': False, 'is_loaded': False}"},
      {"OnDemand without idle_ttl",
       "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'retention_policy': {'OnDemand': {}}}",
       "error: Semantic(None, \"missing field `idle_ttl`\")"},
      {"Sometimes", "{'workspace_id': W, 'name': 'x', 'kind': 'workspace', 'retention_policy': 'Sometimes'}",
       "error"},
  };
  // One python run writes every input; a second reads every output back.
  std::string script = "import cbor2, sys\nW = sys.argv[1]\n";
  // Each row prints exactly one line, in table order. That is the only link between an output line
  // and its row.
  for (const auto& row : rows) script += "print(cbor2.dumps(" + std::string(row.python) + ").hex())\n";
  auto [status, out] = catalog_core::test::run_python(script, kWsA);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::size_t i = 0;
  // The script asserts that cbor2 would write the very same bytes, which checks the encoding and
  // not just the values. It then puts W back in place of the id, so that the line can be compared
  // with the table.
  std::string check = "import cbor2, sys\nW = sys.argv[1]\nfor h in sys.stdin.read().split():\n"
                      "    d = bytes.fromhex(h)\n    m = cbor2.loads(d)\n"
                      "    assert cbor2.dumps(m) == d, h\n    print(repr(m).replace(repr(W), 'W'))\n";
  std::string to_check;
  std::vector<std::size_t> checked_rows;
  while (std::getline(lines, line)) {
    const ReadRow& row = rows[i];
    std::vector<std::uint8_t> input;
    for (std::size_t j = 0; j + 1 < line.size(); j += 2) input.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(j, 2), nullptr, 16)));
    const std::string outcome = outcome_of(input, false);
    const std::string want = row.outcome;
    if (want.starts_with("error")) {
      EXPECT_TRUE(outcome.starts_with("error: ")) << row.name << ": " << outcome;
      // Rows with the bare word are done at this point; the wording of their message is left open.
      if (want != "error") EXPECT_EQ(outcome, want) << row.name;
    } else {
      ASSERT_FALSE(outcome.starts_with("error")) << row.name << ": " << outcome;
      // Separated by spaces, since the checking script splits its input at white space.
      to_check += outcome + " ";
      // Failed rows send nothing to the second script, so its lines no longer match the row
      // numbers; this list restores them.
      checked_rows.push_back(i);
    }
    ++i;
  }
  // A script that printed too few lines would otherwise leave the last rows unchecked without
  // notice.
  ASSERT_EQ(i, rows.size());
  // The process id keeps test processes that run side by side from writing to each other's files.
  auto file = std::filesystem::temp_directory_path() / ("zinq-ws-rows-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the command below reads it.
  std::ofstream(file) << to_check;
  auto script_file = std::filesystem::temp_directory_path() / ("zinq-ws-check-" + std::to_string(::getpid()) + ".py");
  std::ofstream(script_file) << check;
  // Error output is merged into the result, so a failed assertion in the script shows up in the
  // test's message.
  auto [rstatus, read_back] = catalog_core::test::run_command(std::string(catalog_core::test::kPython) + " " +
                                                              script_file.string() + " " + kWsA + " < " +
                                                              file.string() + " 2>&1");
  // Removed before the status is checked, because a failing ASSERT returns at once and would leave
  // both files behind.
  std::filesystem::remove(file);
  std::filesystem::remove(script_file);
  ASSERT_EQ(rstatus, 0) << read_back;
  std::istringstream back(read_back);
  for (std::size_t row : checked_rows) {
    ASSERT_TRUE(std::getline(back, line));
    EXPECT_EQ(line, rows[row].outcome) << rows[row].name;
  }

  // A repeated key, which cbor2 will not write: {"member_count": 1, "member_count": 2, ...}.
  protocol::CborWriter w;
  // Counts pairs, not distinct keys: three from the loop and member_count twice make five.
  w.map_head(5);
  for (auto [k, v] : {std::pair<const char*, const char*>{"workspace_id", kWsA}, {"name", "x"}, {"kind", "workspace"}}) {
    w.text(k);
    w.text(v);
  }
  w.text("member_count");
  w.unsigned_int(1);
  w.text("member_count");
  w.unsigned_int(2);
  // A repeated key is refused outright; neither the first value nor the last one wins.
  EXPECT_EQ(outcome_of(w.take(), false), "error: Semantic(None, \"duplicate field `member_count`\")");
}

TEST(WorkspaceRecords, HostingListReadsBothNodeIdForms) {
  const auto id = core::parse_node_id_text(kPeer).value();
  protocol::CborWriter w;
  w.array_head(2);
  // The same node in hex and as did:key text. is_loaded is left out of both maps to show what its
  // absence means.
  for (const std::string& node_text : {core::node_id_to_hex(id), std::string(kPeer)}) {
    w.map_head(2);
    w.text("workspace_id");
    w.text(kWsA);
    w.text("node_id");
    w.text(node_text);
  }
  auto list = decode_hosting_list(w.take());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  // After reading, nothing is left of the form in which the node was written.
  EXPECT_EQ((*list)[0], (*list)[1]);
  EXPECT_EQ((*list)[0].node_id, id);
  // An absent flag reads as false and not as an error, whereas writing always states it.
  EXPECT_FALSE((*list)[0].is_loaded);
  // Written back, both carry the did:key text and an explicit is_loaded false.
  const auto written = encode_hosting_list(*list);
  const std::string text(written.begin(), written.end());
  EXPECT_EQ(text.find(core::node_id_to_hex(id)), std::string::npos);
  std::size_t dids = 0;
  // Counts occurrences by searching on from one past each hit. Two are expected, one for each
  // entry, so the one read from hex has been rewritten too.
  for (auto at = text.find(kPeer); at != std::string::npos; at = text.find(kPeer, at + 1)) ++dids;
  EXPECT_EQ(dids, 2u);
  // What is written reads back as the same list, so the change of form loses nothing.
  EXPECT_EQ(decode_hosting_list(written).value(), *list);
  // An element that does not read fails the whole list.
  protocol::CborWriter bad;
  // The list has a single element, complete but for a node id that is neither hex nor did:key, so
  // the failure can only come from there.
  bad.array_head(1);
  bad.map_head(2);
  bad.text("workspace_id");
  bad.text(kWsA);
  bad.text("node_id");
  bad.text("not-a-node");
  EXPECT_FALSE(decode_hosting_list(bad.take()));
}

}  // namespace
}  // namespace zinq::workspace_catalog
