#pragma once
// The workspace catalog actor's vocabulary: the commands on its bounded channel
// (`WorkspaceCatalogCommand`, one alternative per request) and what it announces on its change
// broadcast (`WorkspaceCatalogEvent`). A command that expects an answer carries a one-shot
// reply sender; the actor answers once its work is done and drops the answer when the asker
// has gone.
//
// This header pulls in the runtime's channels: code that only talks to the catalog includes
// workspace_catalog.hpp instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include <zinq/runtime/broadcast.hpp>
#include <zinq/runtime/channel.hpp>
#include <zinq/runtime/oneshot.hpp>
#include <zinq/workspace_catalog/workspace_catalog.hpp>

namespace zinq::workspace_catalog {

inline constexpr std::size_t kCommandCapacity = 256;
inline constexpr std::size_t kEventCapacity = 64;
// The most hosts one workspace's list takes through registration.
inline constexpr std::size_t kMaxHostsPerWorkspace = 32;
// The most profiles learnt from peers that the catalog holds; more are dropped.
inline constexpr std::size_t kMaxPeerProfiles = 100'000;

namespace catalog_event {
struct Upserted { std::shared_ptr<const protocol::WorkspaceProfile> profile; };
struct Removed { core::WorkspaceId workspace_id; };
}  // namespace catalog_event

using WorkspaceCatalogEvent = std::variant<catalog_event::Upserted, catalog_event::Removed>;

template <class T>
using Reply = runtime::OneshotSender<T>;

namespace command {
struct Upsert { protocol::WorkspaceProfile profile; };
struct Remove { core::WorkspaceId workspace_id; };
struct Query {
  std::vector<protocol::WorkspaceCriterion> criteria;
  Reply<std::vector<protocol::WorkspaceProfile>> reply;
};
struct Get {
  core::WorkspaceId workspace_id;
  Reply<std::optional<protocol::WorkspaceProfile>> reply;
};
struct List { Reply<std::vector<protocol::WorkspaceProfile>> reply; };
struct Count { Reply<std::uint64_t> reply; };
struct MarkVerified { core::WorkspaceId workspace_id; };
struct EvictStale { MaxAge max_age; Reply<std::uint64_t> reply; };
struct RegisterHosting { protocol::WorkspaceHosting hosting; };
struct RemoveHosting { core::WorkspaceId workspace_id; };
struct RemoveNodeHostings { core::NodeId node_id; };
struct HostsOf {
  core::WorkspaceId workspace_id;
  Reply<std::vector<protocol::WorkspaceHosting>> reply;
};
struct HostingNodes { Reply<std::vector<core::NodeId>> reply; };
// Beyond the thirteen operations: one node's record of one workspace, a peer's reported
// profiles with their hosting records, and one peer's reconciliation.
struct RemoveHostingOf { core::WorkspaceId workspace_id; core::NodeId node_id; };
struct FoldPeerProfiles { std::vector<WorkspaceCatalog::PeerProfile> items; };
struct ReconcilePeer {
  core::NodeId node_id;
  WorkspaceKeySet reported;
  Reply<std::uint64_t> reply;
};
}  // namespace command

using WorkspaceCatalogCommand =
    std::variant<command::Upsert, command::Remove, command::Query, command::Get, command::List,
                 command::Count, command::MarkVerified, command::EvictStale,
                 command::RegisterHosting, command::RemoveHosting, command::RemoveNodeHostings,
                 command::HostsOf, command::HostingNodes, command::RemoveHostingOf,
                 command::FoldPeerProfiles, command::ReconcilePeer>;

using CommandSender = runtime::Sender<WorkspaceCatalogCommand>;
using CommandReceiver = runtime::Receiver<WorkspaceCatalogCommand>;
using EventSender = runtime::BroadcastSender<WorkspaceCatalogEvent>;

struct WorkspaceCatalog::Channels {
  CommandSender commands;
  EventSender events;
};

[[nodiscard]] inline WorkspaceCatalog make_workspace_catalog(CommandSender commands,
                                                             EventSender events) {
  return WorkspaceCatalog(std::make_shared<WorkspaceCatalog::Channels>(
      WorkspaceCatalog::Channels{std::move(commands), std::move(events)}));
}

}  // namespace zinq::workspace_catalog
