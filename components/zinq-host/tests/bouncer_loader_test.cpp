#include <zinq/host/bouncer_loader.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/vocabulary.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceId;
using core::WorkspaceKind;
using test::ws_id;
using workspaces::WorkspaceMasterKey;

constexpr std::string_view kOwner = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

WorkspaceMasterKey key_of(std::uint8_t fill) {
  WorkspaceMasterKey k;
  auto bytes = k.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

class BouncerLoaderTest : public ::testing::Test {
 protected:
  BouncerLoaderTest() { std::filesystem::create_directories(data_dir_); }
  ~BouncerLoaderTest() override {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // The node state with a bouncer over the loader under test.
  void start(bool with_factory = true) {
    auto built = node_state_new(host_);
    if (with_factory) built = state_with_zivurerav_factory(std::move(built), factory_);
    state_ = SharedNodeState(std::move(built));
    loader_ = std::make_shared<BouncerLoader>(data_dir_, state_);
    bouncer::BouncerOptions options;
    options.metrics = &metrics_;
    bouncer_ = std::make_shared<bouncer::Bouncer>(loader_, bouncer::BouncerConfig{}, options);
    bouncer_->set_eviction_listener(registry_eviction_listener(state_));
    state_->state_install_residency(bouncer_);
  }

  // A workspace made on disk as the node makes one: genesis in its directory over the factory's
  // store under `key`. Its handle, until the caller drops it.
  WorkspaceHandlePtr make_on_disk(const WorkspaceId& id, const WorkspaceMasterKey& key,
                                  std::string name) {
    workspaces::WorkspaceHandleBuilder b{
        std::move(name),
        id.kind() == WorkspaceKind::Wallet ? protocol::WorkspaceKind::Wallet
                                           : protocol::WorkspaceKind::Workspace,
        id,
        key,
        custodian_client::workspace_crypto_for(factory_, key, id),
        workspace_storage_dir(data_dir_, id),
        core::parse_did_key(kOwner).value()};
    auto made = run(workspaces::build_workspace_handle(rt_.executor(), std::move(b)));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? made->handle : nullptr;
  }
  void store_key(const WorkspaceHandlePtr& keyring, const WorkspaceId& id, const WorkspaceMasterKey& key) {
    auto done = run(workspaces::keyring_store_workspace_key(*keyring, id, key));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  void mount_under_host(const WorkspaceId& source, std::uint32_t order) {
    WorkspaceMount m{source, "main", std::nullopt, std::nullopt, order, MountType::Content};
    auto done = run(workspaces::upsert_workspace_mount(*host_, host_->workspace_id(), m));
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  std::string load_error(const WorkspaceId& id) {
    auto opened = run(state_->registry_get_or_open(id));
    EXPECT_FALSE(opened.has_value());
    return opened ? "" : opened.error().to_string();
  }
  std::string name_of(const WorkspaceHandlePtr& h) {
    auto listed = run(workspaces::list_workspace_metadata(*h));
    auto it = listed.find(h->workspace_id().urn());
    return it == listed.end() ? "" : std::string(it->second.name.as_str());
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : log_.with_message("workspace load phase")) out.push_back(e.text("task.phase").value_or("?"));
    return out;
  }

  telemetry::LogCapture log_{"zinq_host=debug"};
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  std::filesystem::path data_dir_ =
      std::filesystem::temp_directory_path() /
      ("zinq-host-loader-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<test::MemoryCustodyTransport> transport_ = std::make_shared<test::MemoryCustodyTransport>();
  ZivureravFactory factory_ = custodian_client::zivurerav_factory_new(transport_, std::string(kOwner));
  WorkspaceId host_id_ = ws_id(WorkspaceKind::HostRoot, 1);
  WorkspaceHandlePtr host_ = test::memory_handle(rt_.executor(), host_id_);
  SharedNodeState state_;
  std::shared_ptr<BouncerLoader> loader_;
  std::shared_ptr<bouncer::Bouncer> bouncer_;
};

TEST(WorkspaceStorageDir, UuidTextWhateverTheKind) {
  const auto uuid = core::parse_uuid("0f8f3a52-5a7c-4e01-9d3b-6c1a2b3c4d5e").value();
  for (auto kind : {WorkspaceKind::Workspace, WorkspaceKind::Wallet, WorkspaceKind::System,
                    WorkspaceKind::HostRoot, WorkspaceKind::Derived}) {
    EXPECT_EQ(workspace_storage_dir("/data", WorkspaceId::of(kind, uuid)),
              std::filesystem::path("/data/workspaces/0f8f3a52-5a7c-4e01-9d3b-6c1a2b3c4d5e"));
  }
}

// The main road: a workspace made in its directory with its key in the host keyring opens
// through the bouncer with its committed state, without the mount table being consulted.
TEST_F(BouncerLoaderTest, KeyInHostKeyringOpensTheCommittedState) {
  const auto id = ws_id(WorkspaceKind::Workspace, 2);
  const auto key = key_of(7);
  ASSERT_NE(make_on_disk(id, key, "research"), nullptr);
  store_key(host_, id, key);
  start();
  auto opened = run(state_->registry_get_or_open(id));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(name_of(*opened), "research");
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_wmk", "opening_blockstore"}));
  // A write through the loaded handle moves the directory's head file.
  auto before = run(workspaces::read_workspace_head_file(workspace_storage_dir(data_dir_, id)));
  store_key(*opened, ws_id(WorkspaceKind::Workspace, 99), key_of(1));
  auto after = run(workspaces::read_workspace_head_file(workspace_storage_dir(data_dir_, id)));
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
}

TEST_F(BouncerLoaderTest, NoKeyAnywhere) {
  const auto id = ws_id(WorkspaceKind::Workspace, 3);
  std::filesystem::create_directories(workspace_storage_dir(data_dir_, id));
  start();
  EXPECT_EQ(load_error(id), "failed to load workspace " + id.urn() + ": no WMK found for " + id.urn() +
                                " in any keyring");
  EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_wmk"}));
}

TEST_F(BouncerLoaderTest, NoFactoryFailsOnlyOnceTheKeyIsFound) {
  const auto with_key = ws_id(WorkspaceKind::Workspace, 4);
  const auto without = ws_id(WorkspaceKind::Workspace, 5);
  ASSERT_NE(make_on_disk(with_key, key_of(3), "a"), nullptr);
  std::filesystem::create_directories(workspace_storage_dir(data_dir_, without));
  store_key(host_, with_key, key_of(3));
  start(false);
  EXPECT_EQ(load_error(with_key), "failed to load workspace " + with_key.urn() +
                                      ": zivurerav factory not configured — cannot load workspace");
  EXPECT_EQ(load_error(without), "failed to load workspace " + without.urn() + ": no WMK found for " +
                                     without.urn() + " in any keyring");
}

// Wallets mounted into the host are searched in mount order; the lower order's key wins (the
// other wallet holds a wrong key, which could not decrypt the state). A wallet that cannot be
// opened is skipped with one debug event; a non-wallet mount is never opened.
TEST_F(BouncerLoaderTest, MountedWalletsInMountOrder) {
  const auto target = ws_id(WorkspaceKind::Workspace, 6);
  const auto first = ws_id(WorkspaceKind::Wallet, 7);
  const auto second = ws_id(WorkspaceKind::Wallet, 8);
  const auto missing = ws_id(WorkspaceKind::Wallet, 9);
  const auto plain = ws_id(WorkspaceKind::Workspace, 10);
  ASSERT_NE(make_on_disk(target, key_of(40), "target"), nullptr);
  {
    auto w1 = make_on_disk(first, key_of(50), "w1");
    auto w2 = make_on_disk(second, key_of(60), "w2");
    ASSERT_TRUE(w1 && w2);
    store_key(w1, target, key_of(40));
    store_key(w2, target, key_of(99));  // wrong
  }
  store_key(host_, first, key_of(50));
  store_key(host_, second, key_of(60));
  mount_under_host(plain, 0);
  mount_under_host(missing, 1);
  mount_under_host(second, 7);
  mount_under_host(first, 3);
  start();
  run(state_->reload_mount_table());

  EXPECT_EQ(run(loader_->mounted_wallet_ids()), (std::vector<WorkspaceId>{missing, first, second}));
  auto opened = run(state_->registry_get_or_open(target));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(name_of(*opened), "target");
  auto skipped = log_.with_message("skipping wallet during WMK resolution");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].text("wallet"), missing.urn());
  EXPECT_FALSE(run(bouncer_->is_loaded(plain)));
  // The wallet opened on the way stays registered.
  EXPECT_TRUE(run(state_->registry_get(first)).has_value());
}

// A wallet's key is looked for in the host keyring only: a wallet mounted into the host whose
// key is missing there fails at once, instead of waiting on its own load (or on a wallet that
// would in turn wait on it).
TEST_F(BouncerLoaderTest, WalletKeyOnlyFromTheHostKeyring) {
  const auto kept = ws_id(WorkspaceKind::Wallet, 17);
  const auto orphan = ws_id(WorkspaceKind::Wallet, 18);
  {
    auto k = make_on_disk(kept, key_of(70), "kept");
    ASSERT_NE(make_on_disk(orphan, key_of(80), "orphan"), nullptr);
    ASSERT_NE(k, nullptr);
    store_key(k, orphan, key_of(80));  // only another wallet knows the orphan's key
  }
  store_key(host_, kept, key_of(70));
  mount_under_host(orphan, 0);
  mount_under_host(kept, 1);
  start();
  run(state_->reload_mount_table());
  EXPECT_EQ(load_error(orphan), "failed to load workspace " + orphan.urn() + ": no WMK found for " +
                                    orphan.urn() + " in any keyring");
  EXPECT_TRUE(run(state_->registry_get_or_open(kept)).has_value());
}

TEST_F(BouncerLoaderTest, HeadFileForms) {
  const auto empty = ws_id(WorkspaceKind::Workspace, 11);
  const auto spaced = ws_id(WorkspaceKind::Workspace, 12);
  const auto broken = ws_id(WorkspaceKind::Workspace, 13);
  std::filesystem::create_directories(workspace_storage_dir(data_dir_, empty));
  ASSERT_NE(make_on_disk(spaced, key_of(1), "spaced"), nullptr);
  ASSERT_NE(make_on_disk(broken, key_of(2), "broken"), nullptr);
  const auto spaced_dir = workspace_storage_dir(data_dir_, spaced);
  auto head = run(workspaces::read_workspace_head_file(spaced_dir));
  ASSERT_TRUE(head.has_value());
  std::ofstream(spaced_dir / "head", std::ios::trunc) << "  " << *head << "\n";
  std::ofstream(workspace_storage_dir(data_dir_, broken) / "head", std::ios::trunc) << "not-a-cid";
  // Branch files in a directory play no part.
  std::filesystem::create_directories(spaced_dir / "branches");
  std::ofstream(spaced_dir / "branches" / "junk.branch") << "garbage";
  for (const auto& [id, k] : {std::pair{empty, 0}, {spaced, 1}, {broken, 2}}) {
    store_key(host_, id, key_of(static_cast<std::uint8_t>(k)));
  }
  start();
  auto e = run(state_->registry_get_or_open(empty));
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  EXPECT_EQ(name_of(*e), "");
  auto s = run(state_->registry_get_or_open(spaced));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(name_of(*s), "spaced");
  EXPECT_NE(load_error(broken).find("invalid head CID: "), std::string::npos);
}

// An id whose UUID the node already knows under another kind is not hosted: it would open a
// second handle over the same directory.
TEST_F(BouncerLoaderTest, SameUuidUnderAnotherKindIsNotHosted) {
  const auto id = ws_id(WorkspaceKind::Workspace, 14);
  ASSERT_NE(make_on_disk(id, key_of(5), "x"), nullptr);
  store_key(host_, id, key_of(5));
  const auto as_derived = WorkspaceId::of(WorkspaceKind::Derived, id.uuid());
  store_key(host_, as_derived, key_of(5));
  std::filesystem::create_directories(workspace_storage_dir(data_dir_, host_id_));
  start();
  ASSERT_TRUE(run(state_->registry_get_or_open(id)).has_value());
  EXPECT_EQ(load_error(as_derived), "workspace " + as_derived.urn() + " is not hosted on this node");
  const auto host_as_workspace = WorkspaceId::of(WorkspaceKind::Workspace, host_id_.uuid());
  EXPECT_EQ(load_error(host_as_workspace),
            "workspace " + host_as_workspace.urn() + " is not hosted on this node");
  // Listed ids count as well.
  const auto listed = ws_id(WorkspaceKind::Workspace, 15);
  std::filesystem::create_directories(workspace_storage_dir(data_dir_, listed));
  run(state_->state_add_workspace(listed));
  EXPECT_FALSE(run(loader_->is_hosted(WorkspaceId::of(WorkspaceKind::System, listed.uuid()))));
  EXPECT_TRUE(run(loader_->is_hosted(listed)));
  EXPECT_FALSE(run(loader_->is_hosted(ws_id(WorkspaceKind::Workspace, 16))));  // no directory
}

// The key's road as one table over real node states, a fresh host and data directory per row:
// the host keyring before any wallet, wallets in ascending mount order whatever order they were
// mounted in, a wallet that cannot be opened skipped with one debug event, a wallet whose
// lookup fails passed over without one, mounts of other kinds never opened although each holds
// the key, and the factory checked only once a key was found. The load phases of the wallets
// opened on the way come between the target's two.
TEST_F(BouncerLoaderTest, KeyResolutionTable) {
  enum class Keeps { Right, Wrong, Broken, Nothing, Unopenable };
  struct Wallet {
    std::uint32_t order;
    Keeps keeps;
  };
  struct Row {
    std::string name;
    bool in_host;
    std::vector<Wallet> wallets;
    std::vector<WorkspaceKind> others;
    bool factory;
    std::string error;                  // how the message after the load's prefix starts
    std::vector<std::size_t> skipped;   // the wallets, by index, with a skipping event
    std::vector<std::string> phases;    // R for "resolving_wmk", O for "opening_blockstore"
  };
  const std::string no_key = "no WMK found for ";
  const std::string no_factory = "zivurerav factory not configured — cannot load workspace";
  const std::vector<Row> rows = {
      {"in the host keyring", true, {{0, Keeps::Unopenable}, {1, Keeps::Right}},
       {WorkspaceKind::Workspace}, true, "", {}, {"R", "O"}},
      {"nowhere, no mounts", false, {}, {}, true, no_key, {}, {"R"}},
      {"nowhere, wallets without it", false, {{4, Keeps::Nothing}, {2, Keeps::Broken}}, {}, true,
       no_key, {}, {"R", "R", "O", "R", "O"}},
      {"two wallets, the lower order right", false, {{5, Keeps::Wrong}, {2, Keeps::Right}}, {},
       true, "", {}, {"R", "R", "O", "O"}},
      {"two wallets, the lower order wrong", false, {{2, Keeps::Wrong}, {5, Keeps::Right}}, {},
       true, "failed to load branch state: ", {}, {"R", "R", "O", "O"}},
      {"a wallet that cannot be opened", false, {{1, Keeps::Unopenable}, {2, Keeps::Right}}, {},
       true, "", {0}, {"R", "R", "O", "O"}},
      {"a wallet whose lookup fails", false, {{1, Keeps::Broken}, {2, Keeps::Right}}, {}, true,
       "", {}, {"R", "R", "O", "R", "O", "O"}},
      {"only mounts of other kinds hold it", false, {},
       {WorkspaceKind::Workspace, WorkspaceKind::System, WorkspaceKind::Derived}, true, no_key,
       {}, {"R"}},
      {"no factory, the key found", true, {}, {}, false, no_factory, {}, {"R"}},
      {"no factory, no key", false, {}, {}, false, no_key, {}, {"R"}},
      // Opening the wallet needs the factory too.
      {"no factory, the key in a wallet", false, {{0, Keeps::Right}}, {}, false, no_key, {0},
       {"R", "R"}},
  };
  const std::filesystem::path base = data_dir_;
  std::uint8_t next = 100;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    data_dir_ = base / std::to_string(r);
    host_id_ = ws_id(WorkspaceKind::HostRoot, next++);
    host_ = test::memory_handle(rt_.executor(), host_id_);
    const auto target = ws_id(WorkspaceKind::Workspace, next++);
    const auto key = key_of(next);
    ASSERT_NE(make_on_disk(target, key, "target"), nullptr);
    if (row.in_host) store_key(host_, target, key);
    std::vector<WorkspaceId> wallets;
    for (const auto& w : row.wallets) {
      const auto id = ws_id(WorkspaceKind::Wallet, next++);
      wallets.push_back(id);
      if (w.keeps != Keeps::Unopenable) {
        auto handle = make_on_disk(id, key_of(next), "wallet");
        ASSERT_NE(handle, nullptr);
        store_key(host_, id, key_of(next));
        if (w.keeps == Keeps::Right) store_key(handle, target, key);
        if (w.keeps == Keeps::Wrong) store_key(handle, target, key_of(next + 1));
        if (w.keeps == Keeps::Broken) {
          // An IRI where the key's text belongs: the lookup fails.
          auto done = run(workspaces::branch_per_write_execute(
              *handle,
              "INSERT DATA { GRAPH <urn:zinq:keyring> { <" + target.urn() + "> <" +
                  std::string(core::kSysNamespace) + "workspaceMasterKey> <urn:zinq:nokey> } }",
              "test data"));
          ASSERT_TRUE(done.has_value()) << done.error();
          auto lookup = run(workspaces::keyring_lookup_workspace_key(*handle, target));
          ASSERT_FALSE(lookup.has_value());
        }
      }
      mount_under_host(id, w.order);
    }
    std::vector<WorkspaceId> others;
    for (std::size_t i = 0; i < row.others.size(); ++i) {
      const auto id = ws_id(row.others[i], next++);
      others.push_back(id);
      auto handle = make_on_disk(id, key_of(next), "other");
      ASSERT_NE(handle, nullptr);
      store_key(host_, id, key_of(next));
      store_key(handle, target, key);
      mount_under_host(id, static_cast<std::uint32_t>(i));
    }
    start(row.factory);
    run(state_->reload_mount_table());
    log_.clear();

    auto opened = run(state_->registry_get_or_open(target));
    if (row.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(name_of(*opened), "target");
    } else {
      ASSERT_FALSE(opened.has_value());
      const std::string prefix = "failed to load workspace " + target.urn() + ": ";
      EXPECT_TRUE(opened.error().to_string().starts_with(prefix + row.error))
          << opened.error().to_string();
      if (row.error == no_key) {
        EXPECT_EQ(opened.error().to_string(), prefix + no_key + target.urn() + " in any keyring");
      }
    }
    std::vector<std::string> skipped;
    for (const auto& e : log_.with_message("skipping wallet during WMK resolution")) {
      skipped.push_back(e.text("wallet").value_or("?"));
    }
    std::vector<std::string> expected_skipped;
    for (std::size_t i : row.skipped) expected_skipped.push_back(wallets[i].urn());
    EXPECT_EQ(skipped, expected_skipped);
    std::vector<std::string> expected_phases;
    for (const auto& p : row.phases) {
      expected_phases.push_back(p == "R" ? "resolving_wmk" : "opening_blockstore");
    }
    EXPECT_EQ(phases(), expected_phases);
    for (const auto& id : others) {
      EXPECT_FALSE(run(bouncer_->is_loaded(id))) << id.urn();
      EXPECT_FALSE(run(state_->registry_get(id)).has_value()) << id.urn();
    }
    if (opened) opened->reset();
    state_.reset();
    loader_.reset();
    bouncer_.reset();
  }
  data_dir_ = base;
}

// The head file's forms as one table: absent (an empty committed state), a CID between white
// space, a text that is no CID, a head that is no file, and a CID whose state the workspace's
// key cannot read. Junk branch files beside every head play no part.
TEST_F(BouncerLoaderTest, HeadFileTable) {
  enum class Head { Absent, Spaced, NotACid, Directory, OthersState };
  struct Row {
    std::string name;
    Head head;
    std::string error;  // how the message after the load's prefix starts; empty: it opens
    std::string workspace_name;
  };
  const std::vector<Row> rows = {
      {"no head file", Head::Absent, "", ""},
      {"white space around the CID", Head::Spaced, "", "spaced"},
      {"no CID", Head::NotACid, "invalid head CID: ", ""},
      {"a directory named head", Head::Directory, "failed to read head file: ", ""},
      {"another workspace's state", Head::OthersState, "failed to load branch state: ", ""},
  };
  const auto other = ws_id(WorkspaceKind::Workspace, 60);
  ASSERT_NE(make_on_disk(other, key_of(60), "other"), nullptr);
  auto other_head =
      run(workspaces::read_workspace_head_file(workspace_storage_dir(data_dir_, other)));
  ASSERT_TRUE(other_head.has_value());
  std::vector<WorkspaceId> ids;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto id = ws_id(WorkspaceKind::Workspace, static_cast<std::uint8_t>(61 + r));
    ids.push_back(id);
    const auto dir = workspace_storage_dir(data_dir_, id);
    const auto key = key_of(static_cast<std::uint8_t>(61 + r));
    if (rows[r].head == Head::Absent) {
      std::filesystem::create_directories(dir);
    } else {
      const bool spaced = rows[r].head == Head::Spaced;
      ASSERT_NE(make_on_disk(id, key, spaced ? "spaced" : "x"), nullptr);
    }
    auto head = run(workspaces::read_workspace_head_file(dir));
    switch (rows[r].head) {
      case Head::Absent: break;
      case Head::Spaced:
        ASSERT_TRUE(head.has_value());
        std::ofstream(dir / "head", std::ios::trunc) << " \t" << *head << "\n\n";
        break;
      case Head::NotACid: std::ofstream(dir / "head", std::ios::trunc) << "not-a-cid"; break;
      case Head::Directory:
        std::filesystem::remove(dir / "head");
        std::filesystem::create_directories(dir / "head");
        break;
      case Head::OthersState: std::ofstream(dir / "head", std::ios::trunc) << *other_head; break;
    }
    std::filesystem::create_directories(dir / "branches");
    std::ofstream(dir / "branches" / "main.branch") << "garbage";
    store_key(host_, id, key);
  }
  start();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].name);
    auto opened = run(state_->registry_get_or_open(ids[r]));
    if (rows[r].error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      EXPECT_EQ(name_of(*opened), rows[r].workspace_name);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().to_string().starts_with("failed to load workspace " +
                                                         ids[r].urn() + ": " + rows[r].error))
          << opened.error().to_string();
    }
  }
}

}  // namespace
}  // namespace zinq::host
