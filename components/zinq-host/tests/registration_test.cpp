/*
 * Drives workspace and wallet registration against a host graph held in memory and wallet
 * directories on disk, then reads the results back through SPARQL, the hosted registry, the mount
 * table, the keyring and the captured log. Wallet registration is checked as a chain: create on
 * disk, store the key in the host keyring, record the metadata, load into the runtime. Each wallet
 * test but the full round trip breaks one link and checks which later effects are missing. The
 * fixture separates the host's block store from the wallets' custody transport, so host writes can
 * fail while wallet creation still works.
 */
#include <zinq/host/registration.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/capture.hpp>
#include <zinq/telemetry/metrics.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>

#include "host_test_support.hpp"

namespace zinq::host {
namespace {

using core::WorkspaceId;
using core::WorkspaceKind;
using test::ws_id;
using workspaces::WorkspaceMasterKey;

constexpr std::string_view kRegOwner = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr std::string_view kOtherOwner = "did:key:z6MkpTHR8VNsBxYAAWHut2Geadd9jSwuBV8xRoAnwWsdvktH";

// Gives each test a predictable key that differs by fill. With fill 5 the bytes run 15, 16, 17 and
// so on, with fill 6 they run 18, 19, 20, so the wallet and child keys of one test differ at every
// position. The cast wraps values above 255.
WorkspaceMasterKey reg_key(std::uint8_t fill) {
  WorkspaceMasterKey k;
  auto bytes = k.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill * 3 + i);
  return k;
}

std::string reg_hex(const WorkspaceMasterKey& key) { return workspaces::wmk_to_hex(key); }

// Member order matters here: initializers use members declared above them, as host_ does with rt_,
// host_id_ and host_blocks_. Destruction runs the other way, so state_ goes first and the log
// capture last.
class RegistrationTest : public ::testing::Test {
 protected:
  // state_ is filled in the body because it is a node state over host_ that is then given
  // factory_. No residency is installed here; tests that need workspaces loaded call
  // install_bouncer themselves.
  RegistrationTest() {
    std::filesystem::create_directories(data_dir_);
    auto built = state_with_zivurerav_factory(node_state_new(host_), factory_);
    state_ = SharedNodeState(std::move(built));
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. This body
  // runs before the members are destroyed.
  ~RegistrationTest() override {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Takes off only the outer result, the one block_on adds. When the task itself yields an
  // expected value, that inner result goes back to the caller, which is why tests still check
  // made.has_value() after run. The streamed error text is evaluated only when the expectation
  // fails, so error() is not touched on success.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }
  void run(asio::awaitable<void> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
  }

  // Gives the node state a way to load workspaces from data_dir_. The loader, the eviction
  // listener and the state refer to one another, so the state must exist first, and the listener
  // is attached before the state receives the bouncer.
  void install_bouncer() {
    bouncer::BouncerOptions options;
    options.metrics = &metrics_;
    auto b = std::make_shared<bouncer::Bouncer>(std::make_shared<BouncerLoader>(data_dir_, state_),
                                                bouncer::BouncerConfig{}, options);
    b->set_eviction_listener(registry_eviction_listener(state_));
    state_->state_install_residency(b);
  }

  // The values of one variable over the host's graph, by SPARQL.
  std::vector<std::string> select(std::string_view graph, const WorkspaceId& subject,
                                  std::string_view local) {
    // For subject S and local name "owner" the query asks for ?v in the pattern S, the system IRI
    // of owner, ?v, inside the named graph. Rows come back unsorted and duplicates are kept, so a
    // value written twice would show up as two entries.
    const std::string text = "SELECT ?v WHERE { GRAPH <" + std::string(graph) + "> { <" + subject.urn() +
                             "> <" + workspaces::sys::sys_iri(local) + "> ?v } }";
    auto rows = run(workspaces::sys::system_select(*host_, text));
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<workspaces::sys::Solution>{})) {
      // A value may be a literal or an IRI, so both readings are tried. A row that is neither
      // becomes "?", which keeps it in the count instead of hiding it.
      auto s = workspaces::sys::binding_as_string(row, "v");
      auto i = workspaces::sys::binding_as_iri(row, "v");
      out.push_back(s ? *s : i.value_or("?"));
    }
    return out;
  }
  std::vector<std::string> types_of(const WorkspaceId& id) {
    const std::string text = "SELECT ?v WHERE { GRAPH <urn:zinq:workspaces> { <" + id.urn() +
                             "> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> ?v } }";
    auto rows = run(workspaces::sys::system_select(*host_, text)).value();
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(workspaces::sys::binding_as_iri(row, "v").value_or("?"));
    // Query order is not relied upon; sorted, "HostRoot" and "Wallet" both come before
    // "Workspace", the order the expectations list them in.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The last member stays empty; WalletRoundTrip sets the catalog callback on the returned value
  // before using it.
  WalletRegistration wallet(const WorkspaceId& id, const WorkspaceMasterKey& key) {
    return WalletRegistration{id, "my-wallet", core::parse_did_key(kRegOwner).value(), key, factory_,
                              data_dir_, {}};
  }
  // Searches message texts and string fields alike, since a key could reach the log through
  // either. Fields holding other types are skipped.
  bool log_holds(std::string_view text) {
    for (const auto& e : log_.events()) {
      if (e.message.find(text) != std::string::npos) return true;
      for (const auto& f : e.fields) {
        if (const auto* s = std::get_if<std::string>(&f.value); s && s->find(text) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  // Captures from trace level up, so the checks that no key is logged cover the most detailed
  // messages too. Being declared first, it is already capturing when the other members are built.
  telemetry::LogCapture log_{"trace"};
  runtime::Runtime rt_{4};
  telemetry::MetricsRegistry metrics_;
  // Process id and test name together keep concurrent runs and different tests apart: process 4242
  // running WalletRoundTrip gets zinq-host-registration-4242-WalletRoundTrip.
  std::filesystem::path data_dir_ =
      std::filesystem::temp_directory_path() /
      ("zinq-host-registration-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<test::MemoryCustodyTransport> transport_ = std::make_shared<test::MemoryCustodyTransport>();
  ZivureravFactory factory_ = custodian_client::zivurerav_factory_new(transport_, std::string(kRegOwner));
  // Kept as a member so a test can inject put failures into the host's storage alone.
  std::shared_ptr<blockstore::MemoryCustodyClient> host_blocks_ =
      std::make_shared<blockstore::MemoryCustodyClient>();
  WorkspaceId host_id_ = ws_id(WorkspaceKind::HostRoot, 1);
  // The block store and the Hamt share host_blocks_, so one injected fault hits every put the host
  // makes through either.
  WorkspaceHandlePtr host_ = workspaces::workspace_handle_open(
      rt_.executor(), host_id_,
      storage::new_storage_context(blockstore::BlockStore(host_blocks_), hamt::Hamt(blockstore::BlockStore(host_blocks_)),
                                   storage::Dictionary{}));
  SharedNodeState state_;
};

// Registering twice (the second time with another owner) leaves one name and one owner, the
// name with its quote and backslash as given; no type triple for a plain workspace; one list
// entry, the hosted record, and the mount under the parent already in the mount table.
TEST_F(RegistrationTest, MetadataReadsBackOnceAndMountIsInTheTable) {
  const auto id = ws_id(WorkspaceKind::Workspace, 2);
  const auto parent = ws_id(WorkspaceKind::Wallet, 3);
  // A raw string, so the quotes and the backslash are literal characters. Both need escaping
  // inside a SPARQL literal, and the name must read back unchanged.
  const std::string name = R"(say "hi" \ bye)";
  run(register_workspace_metadata(*state_, core::parse_did_key(kOtherOwner).value(), id, name, parent,
                                  WorkspaceKind::Workspace));
  run(register_workspace_metadata(*state_, core::parse_did_key(kRegOwner).value(), id, name, parent,
                                  WorkspaceKind::Workspace));
  EXPECT_EQ(select("urn:zinq:workspaces", id, "name"), (std::vector<std::string>{name}));
  EXPECT_EQ(select("urn:zinq:workspaces", id, "owner"), (std::vector<std::string>{std::string(kRegOwner)}));
  // This single type is the general one; the host and wallet tests find the type of their own kind
  // beside it.
  EXPECT_EQ(types_of(id), (std::vector<std::string>{workspaces::sys::sys_iri("Workspace")}));
  EXPECT_EQ(run(state_->state_workspace_list()), (std::vector<WorkspaceId>{id}));

  auto hosted = run(workspaces::list_hosted_workspaces(*host_));
  ASSERT_TRUE(hosted.contains(id));
  EXPECT_EQ(hosted.at(id).mount_state, workspaces::MountState::Mounted);
  EXPECT_EQ(select("urn:zinq:host-workspaces", id, "mountState"), (std::vector<std::string>{"mounted"}));

  // Two registrations under the same parent must still give one mount, at order 0, rather than a
  // second entry.
  auto mounts = run(state_->state_mounts_for(parent));
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].source, id);
  EXPECT_EQ(mounts[0].branch, "main");
  EXPECT_EQ(mounts[0].mount_order, 0u);
  EXPECT_EQ(mounts[0].mount_type, MountType::Content);
  EXPECT_TRUE(log_.with_message("failed to write workspace metadata: ").empty());
}

// The host is passed as its own parent. That must not mount it under itself, yet its hosted record
// still says mounted.
TEST_F(RegistrationTest, HostRegistersItselfWithoutAMount) {
  run(register_workspace_metadata(*state_, core::parse_did_key(kRegOwner).value(), host_id_, "Host",
                                  host_id_, WorkspaceKind::HostRoot));
  EXPECT_EQ(types_of(host_id_), (std::vector<std::string>{workspaces::sys::sys_iri("HostRoot"),
                                                          workspaces::sys::sys_iri("Workspace")}));
  EXPECT_TRUE(run(state_->state_mounts_for(host_id_)).empty());
  EXPECT_EQ(run(workspaces::list_hosted_workspaces(*host_)).at(host_id_).mount_state,
            workspaces::MountState::Mounted);
}

// Every write of the host failing: each step logs its warning with its fields, and the next
// step still runs.
TEST_F(RegistrationTest, FailingWritesWarnAndGoOn) {
  const auto id = ws_id(WorkspaceKind::Wallet, 4);
  // Zero allows no put to succeed, so the first write already fails.
  host_blocks_->fail_puts_after(0);
  run(register_workspace_metadata(*state_, core::parse_did_key(kRegOwner).value(), id, "w", host_id_,
                                  WorkspaceKind::Wallet));
  std::vector<std::string> warnings;
  for (const auto& e : log_.events()) {
    if (e.level == telemetry::LogLevel::Warn && e.target == kRegistrationTarget) {
      // Keeps the fixed part before the first colon and drops the error detail after it. A message
      // without a colon is kept whole, because substr accepts npos as a length.
      warnings.push_back(e.message.substr(0, e.message.find(':')));
      EXPECT_EQ(e.text("workspace_id"), id.urn());
    }
  }
  // The comparison is ordered, so it also pins the sequence of steps: metadata, type, mount,
  // hosted registry.
  EXPECT_EQ(warnings, (std::vector<std::string>{"failed to write workspace metadata",
                                                "failed to write workspace type triple",
                                                "failed to mount workspace under parent",
                                                "failed to update hosted workspace registry"}));
  EXPECT_EQ(log_.events().empty(), false);
  for (const auto& e : log_.events()) {
    if (e.message.starts_with("failed to write workspace type triple")) EXPECT_EQ(e.text("workspace_type"), "Wallet");
    if (e.message.starts_with("failed to mount")) EXPECT_EQ(e.text("parent"), host_id_.urn());
    // The registry step carries the outcome of the mount step before it, so after a failed mount
    // it tries to record "unmounted".
    if (e.message.starts_with("failed to update hosted")) EXPECT_EQ(e.text("mount_state"), "unmounted");
  }
  // The workspace list still gains the entry, although none of the host's writes went through.
  EXPECT_EQ(run(state_->state_workspace_list()), (std::vector<WorkspaceId>{id}));
}

// The main road: a wallet made through registration holds its key in the host keyring, is
// registered and loaded, announced to the catalog, and a workspace whose key it keeps opens
// through it at once.
TEST_F(RegistrationTest, WalletRoundTrip) {
  install_bouncer();
  const auto wallet_id = ws_id(WorkspaceKind::Wallet, 5);
  const auto key = reg_key(5);
  std::vector<protocol::WorkspaceProfile> announced;
  auto reg = wallet(wallet_id, key);
  // The callback captures announced by reference, so the vector has to outlive the registration;
  // it is declared before reg for that reason.
  reg.catalog = [&announced](protocol::WorkspaceProfile p) -> asio::awaitable<void> {
    announced.push_back(std::move(p));
    co_return;
  };
  auto made = run(register_wallet_workspace(*state_, std::move(reg)));
  ASSERT_TRUE(made.has_value()) << made.error();

  auto stored = run(workspaces::keyring_lookup_workspace_key(*host_, wallet_id));
  // Two layers are checked: the outer one says the lookup worked, the inner one that a key was
  // found. Only then is the double dereference below valid.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE(**stored == key);
  EXPECT_EQ(types_of(wallet_id), (std::vector<std::string>{workspaces::sys::sys_iri("Wallet"),
                                                           workspaces::sys::sys_iri("Workspace")}));
  EXPECT_EQ(run(state_->state_workspace_list()), (std::vector<WorkspaceId>{wallet_id}));
  auto live = run(state_->registry_get(wallet_id));
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].workspace_id, wallet_id);
  EXPECT_EQ(announced[0].name, "my-wallet");
  EXPECT_EQ(announced[0].owner_dids, (std::vector<std::string>{std::string(kRegOwner)}));

  // A workspace created under the wallet, its key in the wallet's keyring.
  const auto child = ws_id(WorkspaceKind::Workspace, 6);
  const auto child_key = reg_key(6);
  {
    // Builds the child's storage on disk and lets the returned handle go at the end of the
    // statement. The open further down therefore has to go through the registry and cannot reuse a
    // handle held here.
    workspaces::WorkspaceHandleBuilder b{"child", protocol::WorkspaceKind::Workspace, child, child_key,
                                         custodian_client::workspace_crypto_for(factory_, child_key, child),
                                         workspace_storage_dir(data_dir_, child),
                                         core::parse_did_key(kRegOwner).value()};
    ASSERT_TRUE(run(workspaces::build_workspace_handle(rt_.executor(), std::move(b))).has_value());
  }
  // The child's key goes into the wallet's keyring, not the host's, and must be there before the
  // child is opened.
  ASSERT_TRUE(run(workspaces::keyring_store_workspace_key(**live, child, child_key)).has_value());
  // Drops the test's own hold on the wallet, so the open below does not lean on this handle.
  live.reset();
  // Naming the wallet as parent is what ties the child to the keyring holding its key.
  run(register_workspace_metadata(*state_, core::parse_did_key(kRegOwner).value(), child, "child", wallet_id,
                                  WorkspaceKind::Workspace));
  auto opened = run(state_->registry_get_or_open(child));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_FALSE(log_holds(reg_hex(key)));
  EXPECT_FALSE(log_holds(reg_hex(child_key)));
}

TEST_F(RegistrationTest, WalletWhoseKeyCannotBeStoredStaysUnregistered) {
  install_bouncer();
  const auto wallet_id = ws_id(WorkspaceKind::Wallet, 7);
  // Set after the fixture and bouncer are ready, so the failure strikes during registration. The
  // wallet's own blocks go through factory_ and are not affected.
  host_blocks_->fail_puts_after(0);
  auto made = run(register_wallet_workspace(*state_, wallet(wallet_id, reg_key(7))));
  ASSERT_FALSE(made.has_value());
  // Faults are lifted before the host is queried, so the empty results below reflect what was
  // recorded and not a store that is still failing.
  host_blocks_->clear_faults();
  EXPECT_TRUE(run(state_->state_workspace_list()).empty());
  EXPECT_FALSE(run(workspaces::list_hosted_workspaces(*host_)).contains(wallet_id));
  EXPECT_FALSE(run(state_->registry_get(wallet_id)).has_value());
  // The wallet itself was made on disk.
  EXPECT_TRUE(std::filesystem::exists(workspace_storage_dir(data_dir_, wallet_id) / "head"));
}

// Without a bouncer the last link, loading, fails. That is reported as one warning and not as an
// error, because the wallet already exists and is registered; the list still contains it.
TEST_F(RegistrationTest, WalletWithoutABouncerIsCreatedButNotLoaded) {
  const auto wallet_id = ws_id(WorkspaceKind::Wallet, 8);
  auto made = run(register_wallet_workspace(*state_, wallet(wallet_id, reg_key(8))));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto warned = log_.with_message("wallet created but failed to load into runtime");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text("workspace"), wallet_id.urn());
  EXPECT_EQ(warned[0].text("error"), "workspace " + wallet_id.urn() + " is not hosted on this node");
  EXPECT_EQ(run(state_->state_workspace_list()), (std::vector<WorkspaceId>{wallet_id}));
}

TEST_F(RegistrationTest, WalletThatCannotBeCreatedRecordsNothing) {
  install_bouncer();
  const auto wallet_id = ws_id(WorkspaceKind::Wallet, 9);
  // A file where the wallet's directory would go.
  std::filesystem::create_directories(data_dir_ / "workspaces");
  { std::ofstream(workspace_storage_dir(data_dir_, wallet_id)) << "x"; }
  auto made = run(register_wallet_workspace(*state_, wallet(wallet_id, reg_key(9))));
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("failed to create workspace directory: ")) << made.error();
  // Creation comes before the key is stored, so a failure there must leave no key in the host
  // keyring and no list entry.
  EXPECT_FALSE(run(workspaces::keyring_lookup_workspace_key(*host_, wallet_id)).value().has_value());
  EXPECT_TRUE(run(state_->state_workspace_list()).empty());
}

}  // namespace
}  // namespace zinq::host
