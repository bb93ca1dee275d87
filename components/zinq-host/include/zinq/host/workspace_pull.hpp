// Pulling a workspace this node does not host from a node that does ("zinq/branch-replication/1",
// branch "main", from nothing): the workspace Load of a workspace that is not here.
//
// pull_workspace_from_peer looks the workspace up in the catalog, connects to its first hosting
// node, asks for "main" with one BranchPullRequest and stores the blocks of every BlockPush as
// it arrives; each block is stored only once BLAKE3 of its bytes equals its `cid` ("CID
// mismatch: expected {}, got {}", the block is not stored). The BranchPullResponse must name
// the workspace and branch asked for, and its `block_count` must equal the blocks received and
// stored; otherwise the pull fails and nothing is registered. The whole transfer, from the
// connection to the response, has a deadline (a setting). Only then is the workspace
// registered and opened.
//
// Codes: NOT_FOUND (no catalog, unknown workspace, no hosting node), INTERNAL (no endpoint, a
// hosting node id that is no node key), PULL_FAILED ("failed to pull workspace {}: {}"), and
// LOAD_FAILED ("workspace {} was pulled ({} blocks) but failed to load: {}"). Every error
// carries the request's version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/node_id.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/endpoint/connection.hpp>
#include <zinq/protocol/records/replication.hpp>

namespace zinq::host {

inline constexpr std::chrono::seconds DEFAULT_PULL_DEADLINE{600};

// What the catalog says of a workspace: its hosting nodes' ids (text), in the catalog's order,
// and what the pulled copy is registered as.
struct PullCatalogView {
  std::vector<std::string> hosts;
  std::string name;
  core::WorkspaceKind kind = core::WorkspaceKind::Workspace;
};

// What a transfer brought: the head and the counts.
struct PulledWorkspace {
  protocol::Cid head{};
  std::uint32_t block_count = 0;
  std::uint32_t stored_blocks = 0;
};

// A transfer that ended whole, to be registered and opened.
struct PulledCopy {
  core::WorkspaceId workspace;
  PullCatalogView entry;
  // Every host the catalog listed at the pull, the one it came from first: the copy is the
  // workspace of all of them, and any of them (the origin above all) may later delete it.
  std::vector<core::NodeId> sources;
  PulledWorkspace pulled;
};

struct WorkspacePullServices {
  // The catalog's view of the workspace, none when it does not know it; unset without a
  // catalog.
  std::function<asio::awaitable<std::optional<PullCatalogView>>(const core::WorkspaceId&)>
      catalog_lookup;
  // A connection to the node under the branch-replication ALPN; unset without an endpoint.
  std::function<asio::awaitable<std::expected<endpoint::Connection, core::SystemError>>(
      const core::NodeId&)>
      connect;
  using PutRaw = std::function<asio::awaitable<std::expected<void, core::SystemError>>(
      std::vector<protocol::BlockEntry>, std::function<void()>)>;
  // Stores verified blocks in stored form, under the pulled workspace's own id (see
  // StoredBlockAccess::put_raw); called for one frame's blocks at a time, in the order the
  // frames came. The next frame's put is called only once this one answered or called its
  // second argument (its blocks are synced and only its records are left to commit), so at
  // most three are under way at once: one committing, one writing, and one waiting for the
  // first to end before it writes.
  PutRaw put_raw;
  // Registers the pulled copy (PulledCopy) and opens it; the open's failure text.
  std::function<asio::awaitable<std::expected<void, std::string>>(PulledCopy)> register_and_open;
  std::chrono::milliseconds deadline = DEFAULT_PULL_DEADLINE;
};

struct WorkspacePullError {
  std::string code;
  std::string message;
  std::uint32_t version = 0;
};

// One pull of "main" on an open connection, checked as above; no deadline of its own.
[[nodiscard]] asio::awaitable<std::expected<PulledWorkspace, core::SystemError>>
pull_branch_blocks(endpoint::Connection connection, core::WorkspaceId workspace,
                   WorkspacePullServices services);

[[nodiscard]] asio::awaitable<std::expected<PulledWorkspace, WorkspacePullError>>
pull_workspace_from_peer(WorkspacePullServices services, core::WorkspaceId workspace,
                         std::uint32_t version);

}  // namespace zinq::host
