// A node for the executors' tests: a data directory of its own, an in-memory host workspace,
// a custodian factory over in-memory custody, the host's bouncer loader over the directory,
// and the wallet and workspace executors over its state.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/blockstore/memory_custody_client.hpp>
#include <zinq/bouncer/bouncer.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/wallet_executor.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/telemetry/metrics.hpp>

#include "host_test_support.hpp"

namespace zinq::host::test {

inline std::atomic<int> executor_node_counter{0};

// The secret of a test node's identity: `seed`, `seed` + 1, ... (nodes of one test differ by
// their seeds).
inline security::Secret32 node_secret(std::uint8_t seed) {
  security::Secret32 secret;
  auto bytes = secret.mutable_view();
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return secret;
}

// One node. `factory` false leaves the state without a custodian factory; `identity` false
// builds the workspace executor without a node identity.
class ExecutorNode {
 public:
  ExecutorNode(runtime::Runtime& rt, bool factory = true, bool identity = true,
               std::optional<WorkspaceCatalogHandle> catalog = std::nullopt,
               std::uint8_t identity_seed = 0x40, ReplicaDeleteServices replicas = {},
               WorkspacePullServices pull = {})
      : rt_(rt), replicas_(std::move(replicas)), pull_(std::move(pull)) {
    std::filesystem::create_directories(data_dir);
    host_blocks = std::make_shared<blockstore::MemoryCustodyClient>();
    host = workspaces::workspace_handle_open(
        rt_.executor(), ws_id(core::WorkspaceKind::HostRoot, 1),
        storage::new_storage_context(blockstore::BlockStore(host_blocks),
                                     hamt::Hamt(blockstore::BlockStore(host_blocks)), storage::Dictionary{}));
    const security::Secret32 secret = node_secret(identity_seed);
    node = std::make_shared<node_identity::Identity>(node_identity::identity_from_secret_key(secret));
    factory_ = custodian_client::zivurerav_factory_new(transport, node->did());
    start(factory, identity, std::move(catalog));
  }
  ~ExecutorNode() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }

  // Builds the state, the bouncer and the executors; what the host workspace and the custody
  // hold is kept, as a node restarted on the same machine finds it.
  // Without `with_bouncer` nothing can be opened that is not open already. `loader`, when
  // given, is the bouncer's loader in place of the host's, which it is handed (to wrap).
  using LoaderOver =
      std::function<std::shared_ptr<bouncer::WorkspaceLoader>(std::shared_ptr<BouncerLoader>)>;
  void start(bool factory = true, bool identity = true, std::optional<WorkspaceCatalogHandle> catalog = std::nullopt,
             std::vector<core::WorkspaceId> listed = {}, bool with_bouncer = true,
             const LoaderOver& loader = {}) {
    std::optional<ZivureravFactory> f;
    if (factory) f = factory_;
    state = SharedNodeState(state_with_zivurerav_factory(state_with_workspaces(node_state_new(host), std::move(listed)), f));
    if (with_bouncer) {
      bouncer::BouncerOptions options;
      options.metrics = &metrics_;
      auto host_loader = std::make_shared<BouncerLoader>(data_dir, state);
      std::shared_ptr<bouncer::WorkspaceLoader> used = host_loader;
      if (loader) used = loader(std::move(host_loader));
      bouncer_ = std::make_shared<bouncer::Bouncer>(std::move(used), bouncer::BouncerConfig{},
                                                    options);
      bouncer_->set_eviction_listener(registry_eviction_listener(state));
      state->state_install_residency(bouncer_);
    }
    wallets = std::make_shared<HostWalletExecutor>(data_dir, state);
    executor = std::make_shared<HostWorkspaceExecutor>(
        data_dir, state, identity ? std::shared_ptr<const node_identity::Identity>(node) : nullptr,
        std::move(catalog), std::nullopt, replicas_, pull_);
  }
  // Lets go of everything but the host workspace, the directory and the custody.
  void stop() {
    executor.reset();
    wallets.reset();
    state.reset();
    bouncer_.reset();
  }
  // A restart: a new state with the old workspace list, a new bouncer, new executors.
  void restart() {
    auto listed = rt_.block_on(state->state_workspace_list()).value();
    stop();
    start(true, true, std::nullopt, std::move(listed));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = rt_.block_on(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return std::move(result).value();
  }

  // Creates a wallet; its DID and wallet id.
  struct Wallet {
    std::string did;
    core::WorkspaceId id;
    std::string mnemonic;
  };
  Wallet new_wallet(std::optional<std::string> name = std::nullopt) {
    auto answer = run(wallets->execute_wallet_operation(
        protocol::WalletOperation{protocol::WalletOperation::Create{std::move(name)}}, std::nullopt, {}));
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
    const auto& created = std::get<protocol::WalletResponse::Created>(answer.value().value);
    return {created.did, core::parse_workspace_id(created.root_workspace_id).value(), created.mnemonic};
  }

  protocol::WorkspaceResponse ask(protocol::WorkspaceOperation operation, std::optional<std::string> did,
                                  std::uint32_t version = 7, std::optional<core::NodeId> peer = std::nullopt) {
    auto response = run(executor->execute_workspace_operation(
        protocol::WorkspaceRequest{version, std::move(operation), std::nullopt}, WorkspaceCaller{std::move(did), peer}));
    EXPECT_EQ(response.version, version);
    return response;
  }

  // The workspace directories present now.
  std::set<std::string> directories() const {
    std::set<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(data_dir / "workspaces", ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  }

  runtime::Runtime& rt_;
  ReplicaDeleteServices replicas_;
  WorkspacePullServices pull_;
  telemetry::MetricsRegistry metrics_;
  std::filesystem::path data_dir =
      std::filesystem::temp_directory_path() /
      ("zinq-host-executor-" + std::to_string(::getpid()) + "-" + std::to_string(executor_node_counter.fetch_add(1)));
  std::shared_ptr<MemoryCustodyTransport> transport = std::make_shared<MemoryCustodyTransport>();
  std::shared_ptr<blockstore::MemoryCustodyClient> host_blocks;
  WorkspaceHandlePtr host;
  std::shared_ptr<node_identity::Identity> node;
  ZivureravFactory factory_;
  SharedNodeState state;
  std::shared_ptr<bouncer::Bouncer> bouncer_;
  std::shared_ptr<HostWalletExecutor> wallets;
  std::shared_ptr<HostWorkspaceExecutor> executor;
};

// The error of a response, or {"", ""} for a success.
inline std::pair<std::string, std::string> error_of(const protocol::WorkspaceResponse& response) {
  if (const auto* e = std::get_if<protocol::WorkspaceResult::Error>(&response.result.value)) {
    return {e->value.code, e->value.message};
  }
  return {"", ""};
}

// The payload alternative T of a successful response; fails the test otherwise.
template <class T>
const auto& payload_of(const protocol::WorkspaceResponse& response) {
  const auto* ok = std::get_if<protocol::WorkspaceResult::Ok>(&response.result.value);
  if (ok == nullptr) {
    ADD_FAILURE() << "error: " << error_of(response).first << " " << error_of(response).second;
    std::abort();
  }
  const auto* payload = std::get_if<T>(&ok->value.value);
  if (payload == nullptr) {
    ADD_FAILURE() << "unexpected payload";
    std::abort();
  }
  return payload->value;
}

}  // namespace zinq::host::test
