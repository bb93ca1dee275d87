// serve: the node's run from its start to its stop.
//
// serve_main_loop logs "zinq-host starting", derives the node's identity and its host
// workspace's key, finds the custodian (discover_zivurerav), loads the host workspace into the
// node state (bootstrap_node_state), starts the bouncer, picks the node's name, starts the QUIC
// runtime (start_quic_runtime: the services and the network layer), logs the start banner and
// then waits for the first stop cause: SIGINT, SIGTERM, a destroy request or a corrupted
// endpoint. It then logs the cause ("zinq-host stopping (SIGINT)", ...), arms the forced exit
// of a second SIGINT, cancels the bouncer, shuts the runtime down ("QUIC runtime shutdown
// complete"), logs "graceful shutdown complete" and returns "Node daemon stopped." (or, after
// a corrupted endpoint, ends the process with status 75 for its service manager to restart).
//
// A signal listener that cannot be installed is an ERROR line; the node keeps running on the
// other causes rather than stopping at once as though interrupted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/endpoint_addr.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/host/replica_delete.hpp>
#include <zinq/host/workspace_pull.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/host/subcommands.hpp>
#include <zinq/network/network_layer.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/node_init/init_local_node.hpp>
#include <zinq/node_init/zivurerav_endpoint.hpp>
#include <zinq/protocol/records/daemon_state.hpp>
#include <zinq/workspace_catalog/workspace_catalog.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

namespace zinq::host {

inline constexpr std::string_view kServeTarget = "zinq_host::serve";
inline constexpr std::string_view kNodeStoppedText = "Node daemon stopped.";
inline constexpr int kEndpointCorruptedStatus = 75;

enum class StopCause : std::uint8_t { Interrupt = 0, Terminate = 1, DestroyRequested = 2, EndpointCorrupted = 3 };

// The stop line of a cause: "zinq-host stopping (SIGINT)", "zinq-host stopping (SIGTERM)",
// "zinq-host stopping (destroy requested)", or the corrupted-endpoint line.
[[nodiscard]] std::string_view stop_line(StopCause cause);

// What the stop-cause wait listens to. A signal listener is null when it is not wanted (tests)
// or could not be installed.
struct StopSources {
  network::DestroySignal destroy;
  network::RestartSignal restart;
  std::shared_ptr<asio::signal_set> interrupt;
  std::shared_ptr<asio::signal_set> terminate;
};

// Installs the SIGINT and SIGTERM listeners now, so that a signal that arrives during start-up
// waits for the main loop; one that cannot be installed is an ERROR line and stays null.
void install_stop_signals(StopSources& sources, const asio::any_io_executor& executor);

// The first cause that occurs. The waits are started in a rotating order from a random one, so
// that of two causes ready at once either may win.
[[nodiscard]] asio::awaitable<StopCause> wait_for_shutdown_signal(StopSources sources);

// ---- custodian and host workspace

struct ZivureravDiscovery {
  node_init::CustodianWait wait;  // the discovery-socket wait (30 s) when nothing else names one
  node_init::HostResolver resolver = node_init::system_resolve;
  // The custodian application's domain in the hosting platform's private DNS.
  std::string platform_domain = "zinq-zivurerav.internal";
};

// In order: ZINQ_ZIVURERAV_ENDPOINT (its error ends the search); on the hosting platform
// (FLY_REGION set) the custodian's public key in ZINQ_DOZO_KEY_<REGION>_CUST (64 hex digits;
// a decoding error ends the search) at "<region>.<domain>:4243" ("failed to resolve {}: {}",
// "Fly internal DNS resolved {} but returned no addresses"); else the discovery sockets,
// waiting up to 30 s, the manifest's custodian preferred.
[[nodiscard]] asio::awaitable<std::expected<endpoint::EndpointAddr, std::string>> discover_zivurerav(
    const node_identity::Env& env, const ZivureravDiscovery& discovery);

// Binds the node's client endpoint with its own key, builds the custody client, opens the host
// workspace from its directory (its head file read: "failed to read head file: {}", "invalid
// head CID: {}"), builds the node state around it and fills its mount table.
[[nodiscard]] asio::awaitable<std::expected<SharedNodeState, std::string>> bootstrap_node_state(
    asio::any_io_executor pool, const std::filesystem::path& node_dir,
    const node_identity::Identity& identity, const security::Secret32& host_wmk,
    const endpoint::EndpointAddr& custodian);

// ---- names and owners

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The first valid one: ZINQ_NODE_NAME, the hosting-platform name, the manifest entry's name,
// a generated name.
[[nodiscard]] std::string resolve_node_name(const node_identity::Env& env,
                                            const std::optional<std::string>& manifest_name);

// With ZINQ_SERVICE present (any value): a daemon, "zinq-host-{key id}", system mode.
// ZINQ_ALLOW_REMOTE_WALLETS "1" or "true" (any case): peers of other machines may create and
// import wallets here. Anything else, or unset: only this machine's nodes and loopback may,
// since those requests carry a recovery phrase.
[[nodiscard]] bool allow_remote_wallets_from_env(const node_identity::Env& env);
// ZINQ_GSP_MAX_UPLOAD_BYTES as a decimal byte count; 16 GiB when unset or not a number.
[[nodiscard]] std::uint64_t gsp_upload_limit_from_env(const node_identity::Env& env);

[[nodiscard]] std::optional<protocol::DaemonState> daemon_state_from_env(const node_identity::Env& env,
                                                                        std::string_view did);

// The DIDs of the Active Owners, in row order, duplicates kept.
[[nodiscard]] std::vector<std::string> active_owner_dids(const std::vector<workspaces::WorkspaceMember>& members);

// Every workspace the node lists gets a fresh record in the host workspace's hosted-workspace
// registry: "mounted" when the host workspace, or a listed workspace, mounts it, else
// "unmounted"; a record's first registration time, peers and access time are kept. All the
// records go in one system update (one commit), not one per workspace; nothing listed writes
// nothing. The update's error text on failure.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> sync_hosted_workspace_registry(
    NodeState& state);

// ---- the QUIC runtime

// The node's workspace catalog and endpoint for the services built before either runs (the
// workspace executor's catalog and its replicas): set by start_quic_runtime, the catalog
// before the network layer starts, the endpoint once it runs; until then the services find
// nothing and reach nobody.
class PeerReach {
 public:
  void set_catalog(workspace_catalog::WorkspaceCatalog catalog);
  void set_endpoint(endpoint::Endpoint endpoint);
  [[nodiscard]] std::optional<workspace_catalog::WorkspaceCatalog> catalog() const;
  [[nodiscard]] std::optional<endpoint::Endpoint> endpoint() const;

 private:
  mutable std::mutex mu_;
  std::optional<workspace_catalog::WorkspaceCatalog> catalog_;  // guarded by mu_
  std::optional<endpoint::Endpoint> endpoint_;                  // guarded by mu_
};

// The workspace executor's view of the catalog (upsert, hosts, forget) and its reach of the
// other hosts of a deleted workspace (connections on "zinq/workspace/1" by node id, 10 s to
// connect; `answer_deadline` for each host's answer), both through `reach`.
[[nodiscard]] WorkspaceCatalogHandle workspace_catalog_handle(std::shared_ptr<PeerReach> reach);
[[nodiscard]] ReplicaDeleteServices replica_delete_services(
    std::shared_ptr<PeerReach> reach,
    std::chrono::milliseconds answer_deadline = REPLICA_DELETE_DEADLINE);
// How a Load reaches the hosts of a workspace not held here, through `reach`: the catalog's
// profile and hosts of it (this node left out) and connections on the branch-replication ALPN
// by node id.
[[nodiscard]] WorkspacePullServices workspace_pull_services(std::shared_ptr<PeerReach> reach);

// What the host hands the runtime beside the node state. The executors of the services whose
// host side is not built yet stay empty; each is handed to its network-layer slot as it lands.
struct QuicRuntimeInputs {
  std::optional<security::Secret32> endpoint_key;
  // The root workspace master key: the workspace catalog derives its store key from it; wiped
  // once the catalog is open. None: the catalog lives in memory.
  std::optional<security::Secret32> root_wmk;
  network::NodeIdentityText identity;
  std::string node_name;
  std::optional<std::filesystem::path> data_dir;
  std::optional<core::WorkspaceId> host_workspace_id;
  std::optional<protocol::DaemonState> daemon_state;
  std::optional<mdns::MdnsUserData> mdns_user_data;
  std::string bind_host = "0.0.0.0";
  std::uint16_t port = 0;
  bool relay = false;
  std::optional<endpoint::AddressAdvertisementPolicy> address_policy;
  std::shared_ptr<network::WalletExecutor> wallet_executor;
  std::shared_ptr<network::WorkspaceExecutor> workspace_executor;
  std::shared_ptr<network::BranchExecutor> branch_executor;
  std::shared_ptr<network::GraphStoreExecutor> graph_store_executor;
  std::shared_ptr<network::TransactionExecutor> transaction_executor;
  std::shared_ptr<network::BlobExecutor> blob_executor;
  std::shared_ptr<network::DownloadExecutor> download_executor;
  // What the admin service renames besides the identity files.
  std::shared_ptr<network::HostWorkspaceRenamer> host_workspace_renamer;
  // The logs service's ring and JSON log files (none: no logs service).
  std::shared_ptr<telemetry::LogRingBuffer> log_ring;
  std::optional<std::filesystem::path> log_dir;
  // The most document bytes one graph-store write may send (ZINQ_GSP_MAX_UPLOAD_BYTES).
  std::uint64_t gsp_max_upload_bytes = std::uint64_t{16} << 30;
  // What the running SPARQL queries may hold together (ZINQ_QUERY_MEMORY_LIMIT_BYTES).
  std::uint64_t query_memory_limit_bytes = std::uint64_t{4} << 30;
  // This machine's nodes (identities.toml): they may create and import wallets here.
  std::vector<core::NodeId> local_nodes;
  bool allow_remote_wallets = false;
  std::optional<std::filesystem::path> discovery_dir;
  // Filled with the catalog and the endpoint as they start; none: nobody waits for them.
  std::shared_ptr<PeerReach> peer_reach;
};

struct QuicRuntime {
  std::optional<network::NetworkLayer> layer;
  // The node's workspace catalog, for the services that ask which nodes host a workspace.
  std::optional<workspace_catalog::WorkspaceCatalog> workspace_catalog;
  network::DestroySignal destroy;
  network::RestartSignal restart;
  runtime::JoinHandle<void> session_sweep;
};

// The session store and its sweep, the statement services over the node state, the key
// loader, the owners of the host workspace, the workspace catalog (opened, the node's own
// workspaces upserted, its verification task spawned), then the network layer ("Failed to
// start QUIC endpoint: {}") and, after the node catalog it starts, the workspace catalog's
// loops.
[[nodiscard]] asio::awaitable<std::expected<QuicRuntime, std::string>> start_quic_runtime(
    QuicRuntimeInputs inputs, SharedNodeState state);

// Closes the endpoint and waits for its handlers, then logs "QUIC runtime shutdown complete".
[[nodiscard]] asio::awaitable<void> shutdown(QuicRuntime& quic);

// ---- the main loop

struct ServeHooks {
  asio::any_io_executor pool;  // the runtime's executor (not a task's strand)
  ZivureravDiscovery discovery;
  ServeLogs logs;  // no ring: the node serves no logs
};

// "Node daemon stopped." or a start-up error text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> serve_main_loop(
    ServeConfig config, ServeHooks hooks);

}  // namespace zinq::host
