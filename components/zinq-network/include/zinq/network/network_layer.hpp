// The network layer's start-up: what brings a node onto the peer-to-peer QUIC network once per
// serve run. network_layer_start binds the node's endpoint (bring_up_endpoint), works out its
// region and storage figures, builds its own NodeProfile, starts the node catalog with it
// (start_node_catalog: among it the node's discovery socket "zinq.<key id>.node", which hands
// that profile to the programs of this user), registers one protocol handler per ALPN on the
// endpoint and logs INFO "QUIC protocol handlers registered" with the names joined by ", ".
//
// Handler rows, in this order: the seven always-registered services ("zinq/sparql/1",
// "zinq/cypher/1", "zinq/gql/1", "zinq/delegation/1", "zinq/branch-replication/1",
// "zinq/node-query/1", "zinq/admin/1"), then each optional service whose slot in the
// configuration is filled ("zinq/graph-store/1", "zinq/download/1", "zinq/logs/1",
// "zinq/session/1", "zinq/workspace/1", "zinq/branch/1", "zinq/blob/1", "zinq/transaction/1",
// "zinq/wallet/1", "zinq/task/1", "zinq/workspace-query/1"). An always-registered service whose
// handler this build does not have yet answers every stream with one StatementError
// {"NOT_IMPLEMENTED", "{alpn} is not served by this node yet"}; an optional one is registered
// only when its handler and its slot both exist, so that a client asking for it fails in the
// handshake instead of getting an answer that looks like service.
//
// The profile advertises the same sixteen ALPNs whatever is registered ("zinq/download/1" and
// "zinq/task/1" are served but never listed).
//
// This build has no relay transport, no publication relay and no DHT: bring_up_endpoint logs
// each of them as off and goes on. mDNS is the endpoint's user-data handle without multicast.
// The endpoint binds the --host address alone, or 0.0.0.0 and [::] for the wildcard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/system_error.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/endpoint/address_policy.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/endpoint_error.hpp>
#include <zinq/mdns/user_data.hpp>
#include <zinq/network/admin_services.hpp>
#include <zinq/network/branch_handler.hpp>
#include <zinq/network/logs_handler.hpp>
#include <zinq/network/node_operator.hpp>
#include <zinq/network/session_store.hpp>
#include <zinq/network/statement_context.hpp>
#include <zinq/network/statement_services.hpp>
#include <zinq/network/wallet_handler.hpp>
#include <zinq/network/wmk_loader.hpp>
#include <zinq/network/workspace_query_handler.hpp>
#include <zinq/protocol/records/daemon_state.hpp>
#include <zinq/protocol/records/node_profile.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::task {
class TaskRegistry;
class TaskExecutor;
}
namespace zinq::node_catalog {
class NodeCatalog;
}
namespace zinq::network {

class WorkspaceExecutor;
class BranchExecutor;
class WalletExecutor;
// The executors of the services whose handlers join as they are built; the network layer only
// hands them over.
class GraphStoreExecutor;
class BlobExecutor;
class DownloadExecutor;
class TransactionExecutor;

inline constexpr std::string_view NETWORK_LAYER_TARGET = "zinq_network::network_layer";

// The sixteen ALPNs of the node's profile, in their fixed order.
[[nodiscard]] std::vector<std::string> advertised_alpns();

// "{alpn} is not served by this node yet".
[[nodiscard]] std::string not_served_message(std::string_view alpn);

// A one-shot request shared by the service that raises it and the main loop that waits for it.
// It keeps one permit: a raise while nobody waits lets the next wait complete at once, and
// several raises leave one permit.
class StopRequest {
 public:
  StopRequest();
  void raise() const;
  [[nodiscard]] bool raised() const;
  // Completes at the raise (or at once after one); cancellable.
  [[nodiscard]] asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raised by the admin service after it answered a destroy request.
class DestroySignal : public StopRequest {
 public:
  void request_destroy() const { raise(); }
  [[nodiscard]] bool destroy_requested() const { return raised(); }
};
// Raised by whoever finds the peer endpoint corrupted; the process restarts for recovery.
class RestartSignal : public StopRequest {
 public:
  void request_restart() const { raise(); }
};

// ---- node status

// ZINQ_WAKE_ENDPOINT when it is a valid IRI (else WARN "ignoring invalid wake endpoint IRI"
// {var, value, error}); otherwise, on the hosting platform (FLY_ALLOC_ID set, even empty),
// "https://" + FLY_APP_NAME + "." + `platform_host_suffix` + "/wakeup" (WARN "failed to derive
// wake endpoint from FLY_APP_NAME" {var, derived_url, error} when that is no IRI). Never fails.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
inline constexpr std::string_view DEFAULT_PLATFORM_HOST_SUFFIX = "fly.dev";
[[nodiscard]] std::optional<std::string> resolve_wake_endpoint(
    const EnvLookup& env, std::string_view platform_host_suffix = DEFAULT_PLATFORM_HOST_SUFFIX);

// The volume that holds `data_dir`: free blocks (not only those open to this user) and all
// blocks, each times the fragment size; the directory's file sizes summed (0 when it cannot be
// walked). None when the volume cannot be asked.
[[nodiscard]] std::optional<protocol::StorageMetrics> storage_figures(
    const std::filesystem::path& data_dir);

// ---- endpoint

struct EndpointSettings {
  std::optional<security::Secret32> secret_key;  // none: a throw-away identity
  std::optional<mdns::MdnsUserData> mdns_user_data;
  std::string bind_host = "0.0.0.0";
  std::uint16_t port = 0;
  bool relay = false;
  std::optional<endpoint::AddressAdvertisementPolicy> address_policy;
  endpoint::TransportOptions transport;
};

struct BoundEndpoint {
  endpoint::Endpoint endpoint;
  std::shared_ptr<void> mdns;  // the endpoint's mDNS handle
};

// The sockets `bind_host` and `port` name: the wildcard 0.0.0.0 gives 0.0.0.0:P and [::]:P (the
// hosting platform's private IPv6 address in place of [::] when FLY_PRIVATE_IP holds one), any
// other address that address alone. A host that is no IP address: "invalid bind address {}".
[[nodiscard]] std::expected<std::vector<endpoint::SocketAddr>, std::string> bind_addrs_for_host(
    std::string_view bind_host, std::uint16_t port);

// Binds the endpoint ("endpoint bind failed: {}") and sets up its mDNS handle ("discovery setup
// failed: mDNS: {}"). With a secret key it logs INFO "endpoint bound" {bind_addrs} and starts
// the one-off online notice.
[[nodiscard]] asio::awaitable<std::expected<BoundEndpoint, endpoint::EndpointError>>
bring_up_endpoint(EndpointSettings settings);

// ---- start-up

struct NodeIdentityText {
  std::string did;
  core::NodeId node_id;
};

struct SessionService {
  SessionStore store;
  std::shared_ptr<UserWmkLoader> keyring_loader;
};
template <class Executor>
struct SessionBoundService {
  SessionStore store;
  std::shared_ptr<Executor> executor;
};

struct NetworkLayerConfig {
  std::optional<security::Secret32> endpoint_key;
  NodeIdentityText identity;
  std::string node_name;
  std::vector<std::string> owner_dids;
  std::optional<mdns::MdnsUserData> mdns_user_data;
  std::optional<core::WorkspaceId> host_workspace_id;
  std::optional<std::filesystem::path> data_dir;
  std::optional<protocol::DaemonState> daemon_state;
  LpgTables lpg_tables;
  DestroySignal destroy_signal;
  RestartSignal restart_signal;

  // Optional services: each is registered when its slot is filled.
  std::optional<SessionService> sessions;
  std::optional<SessionBoundService<WorkspaceExecutor>> workspace_service;
  std::optional<SessionBoundService<BranchExecutor>> branch_service;
  std::optional<SessionBoundService<WalletExecutor>> wallet_service;
  std::optional<SessionBoundService<TransactionExecutor>> transaction_service;
  std::shared_ptr<GraphStoreExecutor> graph_store_executor;
  // The most document bytes one graph-store write may send (served with graph_store_executor).
  std::uint64_t gsp_max_upload_bytes = std::uint64_t{16} << 30;
  // The most memory the node's running SPARQL queries may hold together, by the executor's
  // estimates; past it the query that asks for more fails with an execution error.
  std::uint64_t query_memory_limit_bytes = std::uint64_t{4} << 30;
  std::shared_ptr<BlobExecutor> blob_executor;
  // Branch replication's workspaces, pull source and peer check; none: the service refuses
  // every push and pull.
  std::optional<BranchHandlerConfig> branch_replication;
  std::shared_ptr<DownloadExecutor> download_executor;
  // Who may create or import a wallet (served with wallet_service).
  WalletPeerPolicy wallet_policy;
  std::shared_ptr<task::TaskRegistry> task_registry;  // handed to the handlers that record tasks
  // The node's operator beyond its own key: the Active Owners of the host workspace (asked for
  // the sessions of the logs and task services).
  std::shared_ptr<HostWorkspaceOwners> host_owners;
  // The admin service's rename: the identity files (none: Rename answers "NO_NODE_ID"), the
  // host workspace's metadata and the node catalog's update channel.
  IdentityFileRenamer rename_identity_files;
  std::shared_ptr<HostWorkspaceRenamer> host_workspace_renamer;
  std::optional<NodeCatalogUpdates> catalog_updates;
  // The logs service ("zinq/logs/1"), registered with a log ring.
  std::optional<LogsServiceConfig> logs_service;
  // The task service ("zinq/task/1"), registered with an executor.
  std::shared_ptr<task::TaskExecutor> task_executor;
  // Workspace discovery ("zinq/workspace-query/1"), registered when a workspace catalog runs
  // (its query given); the start-up fills in the node catalog's peers and the endpoint.
  std::optional<WorkspaceQueryService> workspace_query;

  std::shared_ptr<ContextResolver> context_resolver;
  std::shared_ptr<StatementExecutor> statement_executor;  // required

  std::string bind_host = "0.0.0.0";
  std::uint16_t port = 0;
  bool relay = false;
  std::optional<endpoint::AddressAdvertisementPolicy> address_policy;
  endpoint::TransportOptions transport;
  // Where the node's discovery socket goes; none: the user's default discovery directory.
  std::optional<std::filesystem::path> discovery_dir;
};

// The base configuration: the port, identity and name set, a fresh destroy and restart signal,
// empty property-graph tables, relay off, the default address policy, every slot empty.
[[nodiscard]] NetworkLayerConfig network_layer_config_new(std::uint16_t port, NodeIdentityText identity,
                                                          std::string node_name);

// One handler row: the ALPN and the handler registered for it.
struct HandlerRow {
  std::string alpn;
  std::shared_ptr<endpoint::ProtocolHandler> handler;
  bool placeholder = false;
};

// The rows the configuration gives, in registration order. The node-query service is served by
// `node_query` (the node catalog's handler, made once the catalog runs); without one it is a
// placeholder. `gossip`, when given, serves "zinq/gossip/1" as the eighth row.
[[nodiscard]] std::vector<HandlerRow> handler_rows(
    const NetworkLayerConfig& config,
    std::shared_ptr<endpoint::ProtocolHandler> node_query = nullptr,
    std::shared_ptr<endpoint::ProtocolHandler> gossip = nullptr);

// The running layer: its endpoint (which owns every registered handler), the names registered,
// the node's own profile and its discovery socket.
class NetworkLayer {
 public:
  struct State;
  explicit NetworkLayer(std::shared_ptr<State> state);
  NetworkLayer(NetworkLayer&&) noexcept;
  NetworkLayer& operator=(NetworkLayer&&) noexcept;
  ~NetworkLayer();

  [[nodiscard]] const endpoint::Endpoint& endpoint() const;
  [[nodiscard]] const std::vector<std::string>& registered() const;
  [[nodiscard]] const protocol::NodeProfile& profile() const;
  // The handle of the node catalog the layer started (for the catalogs' loops that follow it).
  [[nodiscard]] const node_catalog::NodeCatalog& node_catalog() const;
  // Stops the discovery socket, then closes the endpoint and waits for its handler tasks.
  [[nodiscard]] asio::awaitable<void> shutdown();

 private:
  std::shared_ptr<State> state_;
};

// Fails with the network error of the endpoint's text ("endpoint bind failed: ...").
[[nodiscard]] asio::awaitable<std::expected<NetworkLayer, core::SystemError>> network_layer_start(
    NetworkLayerConfig config);

}  // namespace zinq::network
