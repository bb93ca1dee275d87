#pragma once
// WorkspaceCatalog: the handle through which the rest of the node talks to the workspace
// catalog actor. It holds the actor's command sender and the change broadcast's sender; copies
// are equivalent, and the actor runs while any copy exists. Every operation waits while the
// command channel (256 commands) is full. A change returns once its command is in the channel;
// a question waits for the answer. When the actor has gone, a change is dropped and a question
// answers its default (none, an empty list, 0): the operations never fail.
//
// Because one sender's commands are handled in the order sent, a question asked after a change
// of the same task sees that change.
//
// Kept light: the channels live behind the handle.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/hosting.hpp>
#include <zinq/protocol/records/query_stream.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/workspace_catalog/workspace_key_set.hpp>

namespace zinq::workspace_catalog {

// A signed age: whole seconds and nanoseconds.
using MaxAge = std::chrono::nanoseconds;

template <class T>
using WorkspaceIdMap = std::unordered_map<core::WorkspaceId, T, WorkspaceIdHash, SameWorkspaceId>;

class WorkspaceCatalog {
 public:
  struct Channels;
  explicit WorkspaceCatalog(std::shared_ptr<Channels> channels) : channels_(std::move(channels)) {}

  // Changes.
  [[nodiscard]] asio::awaitable<void> upsert_workspace(protocol::WorkspaceProfile profile) const;
  [[nodiscard]] asio::awaitable<void> remove_workspace(core::WorkspaceId id) const;
  [[nodiscard]] asio::awaitable<void> mark_workspace_verified(core::WorkspaceId id) const;
  [[nodiscard]] asio::awaitable<void> register_hosting(protocol::WorkspaceHosting hosting) const;
  // The whole hosting list of one workspace.
  [[nodiscard]] asio::awaitable<void> remove_hosting(core::WorkspaceId id) const;
  // One node's hosting record of one workspace; the workspace's other hosts stay.
  [[nodiscard]] asio::awaitable<void> remove_hosting_of(core::WorkspaceId id,
                                                        core::NodeId node) const;
  // Every hosting record of one node.
  [[nodiscard]] asio::awaitable<void> remove_node_hostings(core::NodeId node) const;

  // Questions.
  [[nodiscard]] asio::awaitable<std::vector<protocol::WorkspaceProfile>> query_workspaces(
      std::vector<protocol::WorkspaceCriterion> criteria) const;
  [[nodiscard]] asio::awaitable<std::optional<protocol::WorkspaceProfile>> get_workspace(
      core::WorkspaceId id) const;
  [[nodiscard]] asio::awaitable<std::vector<protocol::WorkspaceProfile>> list_workspaces() const;
  [[nodiscard]] asio::awaitable<std::uint64_t> workspace_count() const;
  // The number of profiles removed.
  [[nodiscard]] asio::awaitable<std::uint64_t> evict_stale(MaxAge max_age) const;
  [[nodiscard]] asio::awaitable<std::vector<protocol::WorkspaceHosting>> hosts_of(
      core::WorkspaceId id) const;
  [[nodiscard]] asio::awaitable<std::vector<core::NodeId>> hosting_nodes() const;

  // What a peer told the catalog in one answer.
  // Folds one profile a peer reported: merged into the stored one (or added, while fewer than
  // the cap of profiles learnt from peers are held), then the peer's hosting record of it
  // registered or refreshed.
  [[nodiscard]] asio::awaitable<void> fold_peer_profile(
      protocol::WorkspaceProfile profile, protocol::WorkspaceHosting hosting) const;
  // The same for several profiles of one answer, folded in order, handed over at once.
  struct PeerProfile {
    protocol::WorkspaceProfile profile;
    protocol::WorkspaceHosting hosting;
  };
  [[nodiscard]] asio::awaitable<void> fold_peer_profiles(std::vector<PeerProfile> items) const;
  // After a complete answer: drops the peer's hosting record of every catalogued workspace it
  // no longer reports, and the workspaces left without a host. The number of records removed
  // (0 when the actor has gone).
  [[nodiscard]] asio::awaitable<std::uint64_t> reconcile_peer_hostings(
      core::NodeId peer, WorkspaceKeySet reported) const;

  [[nodiscard]] const std::shared_ptr<Channels>& channels() const { return channels_; }

 private:
  std::shared_ptr<Channels> channels_;
};

}  // namespace zinq::workspace_catalog
