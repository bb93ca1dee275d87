#pragma once
// The workspace catalog's background tasks over the node catalog and the peer endpoint:
//
// - the workspace sync: at once and then every 120 seconds it asks every reachable peer, over
//   "zinq/workspace-query/1", which workspaces it holds; every reported profile is folded into
//   the catalog with a hosting record naming the peer by the key its connection verified; a
//   peer's hosting records of workspaces it no longer reports are dropped only after a
//   complete answer (its end marker, with fewer items than asked for). A read deadline, a
//   foreign frame, a lost connection or a full answer keeps what arrived and removes nothing.
//   After every later sweep, profiles nobody reported for a day leave the catalog. At most 16
//   peers are asked at once and at most `max_results` items are read from each.
// - the hosting hint: 30 seconds after the start and then 120 seconds after each pass, every
//   hosting node the node catalog does not know is offered to it as a peer known by its key.
// - the node-eviction loop: a node the node catalog evicts loses its hosting records.
// - the peer-discovery loop: a reachable peer the node catalog announces is asked for its
//   workspaces at once.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>

#include <zinq/core/name.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/node_catalog/node_catalog.hpp>
#include <zinq/workspace_catalog/timing.hpp>
#include <zinq/workspace_catalog/workspace_catalog.hpp>

namespace zinq::workspace_catalog {

inline constexpr const char* kWorkspaceQueryAlpn = "zinq/workspace-query/1";

struct WorkspaceSyncSettings {
  SteadyClock::duration period = std::chrono::seconds(120);
  MaxAge stale_after = std::chrono::seconds(86'400);
  SteadyClock::duration connect_timeout = std::chrono::seconds(10);
  // One deadline for the whole answer, from the moment the request was sent.
  SteadyClock::duration read_deadline = std::chrono::seconds(10);
  std::uint16_t max_results = 1000;
  std::size_t max_concurrent_peers = 16;
  SteadyClock::duration hint_first_delay = std::chrono::seconds(30);
  SteadyClock::duration hint_pause = std::chrono::seconds(120);
};

// A peer to ask: where to dial it and, when the node catalog knows it, its name.
struct SyncPeer {
  endpoint::EndpointAddr addr;
  std::optional<core::NodeName> name;
};
[[nodiscard]] SyncPeer sync_peer_of(const protocol::NodeProfile& profile);

struct PeerAnswer {
  // The node the connection verified.
  core::NodeId peer = core::zero_node_id();
  WorkspaceKeySet reported;
  // The end marker came, with fewer items than asked for: `reported` is all the peer holds.
  bool complete = false;
};

// One exchange: every reported profile is folded into the catalog as it arrives. The error
// is its display text: "protocol error: " and the message, or the frame reader's own error.
[[nodiscard]] asio::awaitable<std::expected<PeerAnswer, std::string>> sync_workspaces_from_peer(
    endpoint::Endpoint endpoint, WorkspaceCatalog catalog, SyncPeer peer,
    WorkspaceSyncSettings settings = {});

// One exchange, then (after a complete answer) the peer's reconciliation.
[[nodiscard]] asio::awaitable<void> sweep_peer(WorkspaceCatalog catalog,
                                               endpoint::Endpoint endpoint, SyncPeer peer,
                                               WorkspaceSyncSettings settings = {});
// Every reachable peer, at most `max_concurrent_peers` at once; returns when all are done.
[[nodiscard]] asio::awaitable<void> sweep_all_peers(WorkspaceCatalog catalog,
                                                    node_catalog::NodeCatalog nodes,
                                                    endpoint::Endpoint endpoint,
                                                    WorkspaceSyncSettings settings = {});
[[nodiscard]] asio::awaitable<void> run_workspace_sync(WorkspaceCatalog catalog,
                                                       node_catalog::NodeCatalog nodes,
                                                       endpoint::Endpoint endpoint,
                                                       WorkspaceSyncSettings settings = {},
                                                       LoopTiming timing = {});

// One pass of the hosting hint; the number of nodes offered.
[[nodiscard]] asio::awaitable<std::uint32_t> run_hosting_hint_pass(WorkspaceCatalog catalog,
                                                                   node_catalog::NodeCatalog nodes);
[[nodiscard]] asio::awaitable<void> run_hosting_hint(WorkspaceCatalog catalog,
                                                     node_catalog::NodeCatalog nodes,
                                                     WorkspaceSyncSettings settings = {},
                                                     LoopTiming timing = {});

// Until the node catalog's broadcast closes.
[[nodiscard]] asio::awaitable<void> run_node_eviction_loop(WorkspaceCatalog catalog,
                                                           node_catalog::PeerEventReceiver events);
[[nodiscard]] asio::awaitable<void> run_peer_discovery_loop(WorkspaceCatalog catalog,
                                                            node_catalog::PeerEventReceiver events,
                                                            endpoint::Endpoint endpoint,
                                                            WorkspaceSyncSettings settings = {});

// The sync, the peer-discovery loop, the node-eviction loop and the hosting hint, detached.
void start_workspace_catalog_loops(const asio::any_io_executor& executor, WorkspaceCatalog catalog,
                                   node_catalog::NodeCatalog nodes, endpoint::Endpoint endpoint,
                                   WorkspaceSyncSettings settings = {}, LoopTiming timing = {});

}  // namespace zinq::workspace_catalog
