#pragma once
// BranchHandler: branch replication on "zinq/branch-replication/1". Other nodes push commits
// to this node and pull branches from it; every exchange is one bidirectional stream:
//  - push: zero or more BlockPush frames (type 5), then one BranchUpdate (type 3); the node
//    answers Heartbeat frames (type 60) every 2 s while it loads the new state, then one
//    BranchAck (type 4);
//  - pull: one BranchPullRequest (type 6); the node answers BlockPush frames of at most
//    12,582,912 data bytes each (a larger block goes alone), then one BranchPullResponse.
// The streams of one connection are served one after another, never two at once; a failing
// stream ends only itself and gets no error frame ("branch stream error" at ERROR).
//
// The protocol carries no session: the peer is the node id its QUIC connection proved. A push
// or a pull of workspace W is served only to a peer that `peer_allowed` admits for W (a node
// the workspace catalog lists as a host of W, or one the node catalog knows); without the
// predicate nobody is. A refused push stores nothing and is answered with a refusing
// BranchAck; a refused pull ends without an answer.
//
// Applying a push (apply_branch_update), in this order, nothing stored before every check
// passed: the peer; the pending blocks, capped per stream (`max_pending_bytes`: more ends the
// stream unanswered); the workspace (one this node hosts, through `replicas`); the
// fast-forward (`previous_head` equals this node's head of "main", both absent counting as
// equal); every block's BLAKE3 against its `cid` ("CID mismatch: expected {}, got {}");
// `new_head` descending from `previous_head` through the `parent` and `merge_parent` links of
// the pushed commits. Then the blocks are stored and the replica installs the new state whole,
// checking the head again under its lock; the answer says what happened.
//
// Log target "zinq_network::handler::branch".

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/schedule.hpp"
#include "zinq/protocol/records/replication.hpp"

namespace zinq::task {
struct SharedSendStream;
}

namespace zinq::network {

using protocol::BRANCH_REPLICATION_ALPN;
inline constexpr std::string_view BRANCH_HANDLER_TARGET = "zinq_network::handler::branch";
// The block data of one BlockPush frame that this node writes, at most (one larger block goes
// alone in its frame).
inline constexpr std::size_t BLOCK_PUSH_CHUNK_BYTES = 12'582'912;
// The block data a push may send ahead of its BranchUpdate, by default.
inline constexpr std::size_t DEFAULT_MAX_PENDING_PUSH_BYTES = std::size_t{512} << 20;

inline constexpr std::string_view kNoHostWorkspace = "no host workspace configured on receiver";

// What a pull answers: the blocks to send, in stored form, and the branch's head.
struct PulledBranch {
  std::vector<protocol::BlockEntry> blocks;
  protocol::Cid head{};
};

// The host's side of a pull; called from many connections at once.
class PullSource {
 public:
  virtual ~PullSource() = default;
  // Which blocks a given `since` selects is the source's. `puller` is the peer's verified key.
  [[nodiscard]] virtual asio::awaitable<std::expected<PulledBranch, core::SystemError>> pull(
      const core::NodeId& puller, const core::WorkspaceId& workspace_id,
      const std::string& branch, std::optional<protocol::Cid> since) = 0;
};

// The links of a commit, as the descent check reads them.
struct ReplicaCommitLinks {
  std::optional<protocol::Cid> parent;
  std::optional<protocol::Cid> merge_parent;
};

// How an install ended: moved, or refused because the head was no longer `expected`.
struct ReplicaInstall {
  bool installed = false;
  std::optional<protocol::Cid> current_head;  // when refused
};

// This node's copy of one workspace that it hosts, as a push moves its "main".
class ReplicaWorkspace {
 public:
  virtual ~ReplicaWorkspace() = default;
  // The head of "main", none while it has none.
  [[nodiscard]] virtual asio::awaitable<std::optional<protocol::Cid>> main_head() = 0;
  // The links of the commit whose stored (encrypted) bytes are `stored`, opened with the
  // workspace's block cipher; an error when they do not open or are no commit.
  [[nodiscard]] virtual std::expected<ReplicaCommitLinks, core::SystemError> commit_links(
      std::span<const std::uint8_t> stored) = 0;
  // Stores verified blocks in stored form, several in flight; durable once it returns.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, core::SystemError>> store_blocks(
      std::vector<protocol::BlockEntry> blocks) = 0;
  // Loads the state of `new_head` whole, then, under the workspace's lock, moves "main" from
  // `expected` to `new_head` and installs that state, recorded so that a restart keeps it.
  [[nodiscard]] virtual asio::awaitable<std::expected<ReplicaInstall, core::SystemError>>
  install_head(std::optional<protocol::Cid> expected, protocol::Cid new_head) = 0;
};

// The workspaces this node hosts.
class ReplicaRegistry {
 public:
  virtual ~ReplicaRegistry() = default;
  // Whether the node hosts any workspace at all.
  [[nodiscard]] virtual bool hosts_any() const = 0;
  // The workspace's copy, none when this node does not host it.
  [[nodiscard]] virtual asio::awaitable<std::shared_ptr<ReplicaWorkspace>> replica(
      const core::WorkspaceId& workspace_id) = 0;
};

// Whether `peer` may push or pull `workspace_id`.
using ReplicationPeerCheck = std::function<asio::awaitable<bool>(
    const core::NodeId& peer, const core::WorkspaceId& workspace_id)>;

struct BranchHandlerConfig {
  // The node's own workspace, named in refusals; none on a node without one.
  std::optional<core::WorkspaceId> host_workspace_id;
  std::shared_ptr<ReplicaRegistry> replicas;
  std::shared_ptr<PullSource> pull_source;
  ReplicationPeerCheck peer_allowed;
  std::size_t max_pending_bytes = DEFAULT_MAX_PENDING_PUSH_BYTES;
  ScheduleFactory heartbeat_schedules = steady_schedules();
};

// The blocks in BlockPush frames of at most BLOCK_PUSH_CHUNK_BYTES data bytes each, in order.
// The first block whose BLAKE3 is not its `cid`, as the "CID mismatch: expected ..., got ..."
// storage error; none when every block is what it claims to be.
[[nodiscard]] std::optional<core::SystemError> first_cid_mismatch(
    const std::vector<protocol::BlockEntry>& blocks);

[[nodiscard]] std::vector<protocol::BlockPush> chunk_block_push(
    std::vector<protocol::BlockEntry> blocks);

// "None", or "Some(Cid(<64 hex digits>))".
[[nodiscard]] std::string optional_cid_debug(const std::optional<protocol::Cid>& cid);

// Applies one push and writes its BranchAck; an error means no BranchAck was written.
[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> apply_branch_update(
    const BranchHandlerConfig& config, core::NodeId peer,
    std::shared_ptr<task::SharedSendStream> send, std::vector<protocol::BlockEntry> blocks,
    protocol::BranchUpdate update);

class BranchHandler final : public endpoint::ProtocolHandler {
 public:
  explicit BranchHandler(BranchHandlerConfig config);

  [[nodiscard]] asio::awaitable<void> accept(endpoint::Connection connection) override;

  [[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> handle_stream(
      core::NodeId peer, std::shared_ptr<task::SharedSendStream> send,
      endpoint::RecvStream recv) const;

  [[nodiscard]] std::string debug_text() const { return "BranchHandler { .. }"; }

 private:
  BranchHandlerConfig config_;
};

}  // namespace zinq::network
