#pragma once
// The workspace catalog actor: the one owner of the node's known workspaces (profiles by id)
// and of which nodes host them (hosting lists by id). It takes the commands of commands.hpp one
// at a time, mirrors every change into the stores when they exist (a failed write is logged
// and the change kept in memory), and announces upserted and removed profiles on the change
// broadcast.
//
// Time comes from `clock` (UTC), so tests can set it. State is owned by the actor's task.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/protocol/instant.hpp>
#include <zinq/workspace_catalog/commands.hpp>
#include <zinq/workspace_catalog/store.hpp>

namespace zinq::workspace_catalog {

inline constexpr const char* kLogTarget = "zinq_workspace_catalog";

using UtcClock = std::function<protocol::Instant()>;
[[nodiscard]] UtcClock system_utc_clock();

struct WorkspaceCatalogActor {
  // First, so that it is let go of last: once a subscriber hears the channel close, the
  // actor holds no profile and no store any more.
  EventSender events{kEventCapacity};
  WorkspaceIdMap<protocol::WorkspaceProfile> workspaces;
  WorkspaceIdMap<std::vector<protocol::WorkspaceHosting>> hosting;
  std::optional<WorkspaceStore> workspace_store;
  std::optional<HostingStore> hosting_store;
  // The profiles that came from peers and were never upserted by this node: the ones the cap
  // counts. Loaded profiles count until the node upserts them as its own.
  WorkspaceKeySet learnt_from_peers;
  std::size_t max_peer_profiles = kMaxPeerProfiles;
  UtcClock clock = system_utc_clock();
};

// Handles commands in arrival order until every sender is gone, then logs
// "workspace catalog actor exiting" and returns.
[[nodiscard]] asio::awaitable<void> run_actor(WorkspaceCatalogActor actor,
                                              CommandReceiver commands);

}  // namespace zinq::workspace_catalog
