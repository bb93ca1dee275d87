// A node for the host's executor benchmarks: a data directory of its own under the temporary
// directory, an in-memory host workspace, a custodian factory over in-memory custody (the tests'
// stand-in), the host's bouncer and the wallet and workspace executors over its state.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/wallet_executor.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/telemetry/metrics.hpp>

#include "host_test_support.hpp"

namespace zinq::host::bench_support {

using namespace zinq;

// Numbers the nodes of one process so that their directories differ. It is a plain int, so nodes
// must not be constructed on several threads at once.
inline int bench_nodes = 0;

// Built on first use and shared by all nodes.
inline runtime::Runtime& rt() {
  static runtime::Runtime runtime(4);
  return runtime;
}

// Unwraps only the runtime's own result; an error reported by the operation stays inside T for the
// caller to check.
template <class T>
inline T run(asio::awaitable<T> task) {
  return rt().block_on(std::move(task)).value();
}

// Member initialisers run before the constructor body, so the directory path and the transport are
// ready when the body wires up the rest.
struct BenchNode {
  BenchNode() {
    std::filesystem::create_directories(data_dir);
    host = host::test::memory_handle(rt().executor(), host::test::ws_id(core::WorkspaceKind::HostRoot, 1));
    security::Secret32 secret;
    auto bytes = secret.mutable_view();
    // A fixed pattern, 0x21, 0x22 and so on, gives the node the same identity in every run.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x21 + i);
    node = std::make_shared<node_identity::Identity>(node_identity::identity_from_secret_key(secret));
    // Takes the node's DID, so the identity has to exist first.
    factory = custodian_client::zivurerav_factory_new(transport, node->did());
    state = host::SharedNodeState(host::state_with_zivurerav_factory(host::node_state_new(host), factory));
    bouncer::BouncerOptions options;
    options.metrics = &metrics;
    // The loader takes the state, and the state is given the bouncer below, so the state is built
    // first and the bouncer installed afterwards.
    bouncer_ = std::make_shared<bouncer::Bouncer>(std::make_shared<host::BouncerLoader>(data_dir, state),
                                                  bouncer::BouncerConfig{}, options);
    // Set before the bouncer is installed, so the listener is in place by the time the state can
    // use it.
    bouncer_->set_eviction_listener(host::registry_eviction_listener(state));
    state->state_install_residency(bouncer_);
    wallets = std::make_shared<host::HostWalletExecutor>(data_dir, state);
    executor = std::make_shared<host::HostWorkspaceExecutor>(data_dir, state, node);
  }
  ~BenchNode() {
    executor.reset();
    state.reset();
    bouncer_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(data_dir, ec);
  }
  // Returns the new wallet's DID, which callers pass to ask and create as the identity making the
  // request.
  std::string new_wallet() {
    auto answer = run(wallets->execute_wallet_operation(
        protocol::WalletOperation{protocol::WalletOperation::Create{}}, std::nullopt, {}));
    return std::get<protocol::WalletResponse::Created>(answer.value().value).did;
  }
  // Blocks until the answer is there. A refused operation comes back inside the response's result,
  // so callers must look at it.
  protocol::WorkspaceResponse ask(protocol::WorkspaceOperation op, std::string did) {
    return run(executor->execute_workspace_operation(protocol::WorkspaceRequest{1, std::move(op), std::nullopt},
                                                     host::WorkspaceCaller{std::move(did), std::nullopt}));
  }
  core::WorkspaceId create(const std::string& did, std::string name) {
    auto response = ask(protocol::WorkspaceOperation{protocol::WorkspaceOperation::Create{std::move(name), {}, {}}}, did);
    // This refers into response, which must therefore stay a named local until the id is copied
    // out. std::get throws if the result is not Ok, so a failed create stops the benchmark instead
    // of being timed.
    const auto& ok = std::get<protocol::WorkspaceResult::Ok>(response.result.value);
    return std::get<protocol::WorkspacePayload::Created>(ok.value.value).value.workspace_id;
  }

  // Process id plus counter: process 4242 gets names ending in -4242-0, then -4242-1, so parallel
  // runs do not share a directory.
  std::filesystem::path data_dir = std::filesystem::temp_directory_path() /
                                   ("zinq-host-executor-bench-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(bench_nodes++));
  std::shared_ptr<host::test::MemoryCustodyTransport> transport =
      std::make_shared<host::test::MemoryCustodyTransport>();
  // The bouncer gets a raw pointer to this registry; being declared before bouncer_, it is
  // destroyed after that member.
  telemetry::MetricsRegistry metrics;
  host::WorkspaceHandlePtr host;
  std::shared_ptr<node_identity::Identity> node;
  host::ZivureravFactory factory;
  host::SharedNodeState state;
  std::shared_ptr<bouncer::Bouncer> bouncer_;
  std::shared_ptr<host::HostWalletExecutor> wallets;
  std::shared_ptr<host::HostWorkspaceExecutor> executor;
};

}  // namespace zinq::host::bench_support
