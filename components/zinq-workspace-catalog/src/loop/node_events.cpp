// The two loops over the node catalog's peer events: evicted nodes lose their hosting records,
// announced reachable peers are asked for their workspaces.

#include <utility>

#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspace_catalog/loops.hpp>

namespace zinq::workspace_catalog {

using telemetry::field;
using Item = node_catalog::PeerEventItem;

// Each event is handled to its end before the next recv, so removals happen in the order the
// events arrive. The loop has no stop flag: it ends on a Closed item. An Evicted item must carry a
// node_id, which is dereferenced without a test.
asio::awaitable<void> run_node_eviction_loop(WorkspaceCatalog catalog,
                                             node_catalog::PeerEventReceiver events) {
  for (;;) {
    auto receiving = events.recv();
    auto item = co_await std::move(receiving);
    switch (item.kind) {
      case Item::Kind::Evicted: {
        auto removing = catalog.remove_node_hostings(*item.node_id);
        co_await std::move(removing);
        ZINQ_INFO(kLogTarget, "removed hosting entries for evicted node",
                  field("node_id", item.node_id->did()));
        break;
      }
      case Item::Kind::Upserted:
        break;
      // Skipped events are only counted, not replayed, so a node evicted inside the gap keeps its
      // hosting records as far as this loop is concerned.
      case Item::Kind::Lagged:
        ZINQ_DEBUG(kLogTarget, "workspace node eviction lagged", field("skipped", item.missed));
        break;
      case Item::Kind::Closed:
        ZINQ_DEBUG(kLogTarget, "workspace node eviction loop exiting");
        co_return;
    }
  }
}

// Probes run one after another: an event waits until the previous peer has answered, failed or run
// into the timeouts in settings. What a peer reports is only added to the catalog here; dropping
// hostings a peer no longer reports is left to sweep_peer.
asio::awaitable<void> run_peer_discovery_loop(WorkspaceCatalog catalog,
                                              node_catalog::PeerEventReceiver events,
                                              endpoint::Endpoint endpoint,
                                              WorkspaceSyncSettings settings) {
  for (;;) {
    auto receiving = events.recv();
    auto item = co_await std::move(receiving);
    switch (item.kind) {
      case Item::Kind::Evicted:
        break;
      case Item::Kind::Upserted: {
        if (!item.profile || !item.profile->reachable) break;
        SyncPeer peer = sync_peer_of(*item.profile);
        // Taken before peer is moved into the probe, because both log lines below need the text
        // afterwards.
        const std::string peer_text = peer.addr.id.did();
        auto probing = sync_workspaces_from_peer(endpoint, catalog, std::move(peer), settings);
        auto answer = co_await std::move(probing);
        if (answer) {
          ZINQ_DEBUG(kLogTarget, "workspace discovery: peer probe complete",
                     field("peer", peer_text),
                     field("count", static_cast<std::uint64_t>(answer->reported.size())));
        } else {
          // A failed probe is not repeated here; the peer gets its next chance with another
          // Upserted event or the periodic sweep.
          ZINQ_DEBUG(kLogTarget, "workspace discovery: peer probe failed",
                     field("peer", peer_text), field("error", answer.error()));
        }
        break;
      }
      case Item::Kind::Lagged:
        ZINQ_DEBUG(kLogTarget, "workspace peer discovery lagged", field("skipped", item.missed));
        break;
      case Item::Kind::Closed:
        ZINQ_DEBUG(kLogTarget, "workspace peer discovery loop exiting");
        co_return;
    }
  }
}

// Both subscriptions are made while the arguments are evaluated, so each receiver exists before
// its loop first runs. The loops are detached and no handle comes back to the caller.
void start_workspace_catalog_loops(const asio::any_io_executor& executor, WorkspaceCatalog catalog,
                                   node_catalog::NodeCatalog nodes, endpoint::Endpoint endpoint,
                                   WorkspaceSyncSettings settings, LoopTiming timing) {
  runtime::spawn_detached(executor, run_workspace_sync(catalog, nodes, endpoint, settings, timing));
  runtime::spawn_detached(executor, run_peer_discovery_loop(catalog, nodes.subscribe_peer_events(),
                                                            endpoint, settings));
  runtime::spawn_detached(executor, run_node_eviction_loop(catalog, nodes.subscribe_peer_events()));
  // This spawn moves catalog, nodes and timing away, so it has to stay last; a further loop
  // belongs above it.
  runtime::spawn_detached(executor, run_hosting_hint(std::move(catalog), std::move(nodes), settings,
                                                     std::move(timing)));
}

}  // namespace zinq::workspace_catalog
