// The host's side of branch replication: each workspace this node hosts (the host workspace
// and those of its hosted-workspace list) is a replica that a peer's push may move, through
// its open handle.
//
// A push that passed the network checks stores its blocks in stored form, several puts in
// flight, and installs its head with install_replicated_head:
//  1. the state of the new head is loaded whole into a fresh context (page table, dictionary,
//     indexes, graph manifest; empty caches); a failure changes nothing;
//  2. under the finalize slot of "main" and the branch-manager lock, "main" must still be at
//     the head the push expected (else nothing moves and the current head is returned), and
//     is moved to the new head;
//  3. the branch file is flushed, the loaded state becomes the live state, and the head file
//     names the new head.
// The blocks are durable before step 2, and the head file is written last and replaced
// atomically, so a node that stops at any moment reopens at the old head or at the new one,
// whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/network/branch_handler.hpp>

namespace zinq::host {

// How a replica reads and stores blocks that arrive in their stored (encrypted) form.
struct StoredBlockAccess {
  // The plaintext of stored bytes.
  std::function<std::expected<blockstore::Bytes, core::SystemError>(std::span<const std::uint8_t>)>
      open;
  // Stores the blocks as they are, under their cids; durable once it answers. Every block
  // must have been checked against its cid first (a pull and a pushed update check each one
  // before they store any): a store may keep them under those cids without hashing again.
  // The second argument, when set, is called at most once, when the blocks are on the disk
  // and only their records are left to commit: a put asked for after that is stored after
  // this one, and may be written while this one commits. A store that puts in one step never
  // calls it.
  std::function<asio::awaitable<std::expected<void, core::SystemError>>(
      std::vector<protocol::BlockEntry>, std::function<void()>)>
      put_raw;
};

// The access of a workspace's block store: its custody client's cipher and raw puts; a client
// that keeps blocks as given (the in-memory one, the packfile one) opens them as they are, and
// the packfile client stores them through its checked put (which hashes nothing again unless
// the client writes behind).
[[nodiscard]] StoredBlockAccess stored_block_access(const blockstore::BlockStore& store);

// See the head of this file. `expected` none: "main" must have no head.
[[nodiscard]] asio::awaitable<std::expected<network::ReplicaInstall, core::SystemError>>
install_replicated_head(const workspaces::WorkspaceHandle& handle,
                        std::optional<blockstore::Cid> expected, blockstore::Cid new_head);

// One hosted workspace as the branch handler sees it.
class HandleReplica final : public network::ReplicaWorkspace {
 public:
  HandleReplica(WorkspaceHandlePtr handle, StoredBlockAccess access);

  asio::awaitable<std::optional<protocol::Cid>> main_head() override;
  std::expected<network::ReplicaCommitLinks, core::SystemError> commit_links(
      std::span<const std::uint8_t> stored) override;
  asio::awaitable<std::expected<void, core::SystemError>> store_blocks(
      std::vector<protocol::BlockEntry> blocks) override;
  asio::awaitable<std::expected<network::ReplicaInstall, core::SystemError>> install_head(
      std::optional<protocol::Cid> expected, protocol::Cid new_head) override;

 private:
  WorkspaceHandlePtr handle_;
  StoredBlockAccess access_;
};

// The workspaces of a node: its host workspace and every workspace of its list, opened
// through the registry when a push names it.
class NodeReplicaRegistry final : public network::ReplicaRegistry {
 public:
  explicit NodeReplicaRegistry(SharedNodeState state) : state_(std::move(state)) {}
  [[nodiscard]] bool hosts_any() const override { return true; }
  asio::awaitable<std::shared_ptr<network::ReplicaWorkspace>> replica(
      const core::WorkspaceId& workspace_id) override;

 private:
  SharedNodeState state_;
};

// The branch handler's configuration on a serving node. `peer_allowed` says which peers may
// push or pull a workspace (the hosts the workspace catalog lists, the nodes the node catalog
// knows); without it no peer may.
[[nodiscard]] network::BranchHandlerConfig branch_replication_config(
    SharedNodeState state, network::ReplicationPeerCheck peer_allowed,
    std::shared_ptr<network::PullSource> pull_source,
    std::size_t max_pending_bytes = network::DEFAULT_MAX_PENDING_PUSH_BYTES);

}  // namespace zinq::host
