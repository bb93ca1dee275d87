#pragma once
// What the node serves a peer that pulls a workspace: the head of its "main" and the blocks of
// the commits from there back to the head the puller already holds, in stored (encrypted) form.
// Only a peer that the node knows (through its node catalog or its workspace catalog) is
// served; the blocks of a workspace go to nobody else.

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/network/branch_handler.hpp>
#include <zinq/network/replication.hpp>
#include <zinq/protocol/records/replication.hpp>

namespace zinq::host {

// Whether the peer, by its verified node id, may pull the workspace: it is in the node catalog
// or the workspace catalog lists it.
using PullerKnown =
    std::function<asio::awaitable<bool>(core::NodeId peer, core::WorkspaceId workspace)>;

struct PulledBranch {
  blockstore::Cid head;
  std::vector<protocol::BlockEntry> blocks;
};

// The replication store of an open workspace: its live state, blocks read as the custodian
// stores them.
[[nodiscard]] std::shared_ptr<network::ReplicationStore> workspace_replication_store(
    const WorkspaceHandlePtr& handle);

// "workspace {} is not hosted by peer {}" for a puller that `known` refuses (or when there is
// no `known`), "workspace not hosted: {}: {}" when the workspace cannot be opened, "workspace
// {} has no branch head", all `Protocol` network errors; else the catch-up walk's result or
// its error.
[[nodiscard]] asio::awaitable<std::expected<PulledBranch, core::SystemError>>
pull_source_collect(SharedNodeState state, PullerKnown known, core::NodeId puller,
                    core::WorkspaceId workspace_id, std::optional<blockstore::Cid> since);

// The node's pull source for the branch-replication service: `pull_source_collect` for the
// peer the service verified, whatever branch it names (a pull always serves "main").
[[nodiscard]] std::shared_ptr<network::PullSource> host_pull_source(SharedNodeState state,
                                                                    PullerKnown known);

}  // namespace zinq::host
