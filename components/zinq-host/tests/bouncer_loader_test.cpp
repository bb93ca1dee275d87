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
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/head_file.hpp>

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
    return it == listed.end() ? "" : it->second.name;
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

}  // namespace
}  // namespace zinq::host
