#pragma once
// Branch replication, the pushing side of "zinq/branch-replication/1": the replication service
// of one active workspace (one actor task over the workspace's commit notices, the node
// catalog's peer events and the results of the pushes it starts), the push of one commit or one
// catch-up to one peer over a cached persistent connection, and the catch-up walk that gathers
// the blocks a peer lacks (also the body of a pull).
//
// Who gets what: a commit goes only to the peers that host the workspace (asked through
// `WorkspaceHosts`) and that the node catalog announced. Each peer has at most one push or
// catch-up in flight; commits that arrive meanwhile fold into one catch-up started when it
// ends, and a lag of the commit notices starts catch-ups only for peers still known.
//
// Blocks travel exactly as the custodian stores them (encrypted under the workspace's key), so
// a block's content id is the same on every node and each receiver checks it.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zinq/blockstore/cid.hpp"
#include "zinq/blockstore/custody_client.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/system_error.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/endpoint/connection.hpp"
#include "zinq/endpoint/connection_error.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/network/network_layer.hpp"
#include "zinq/node_catalog/node_catalog.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/runtime/mutex.hpp"
#include "zinq/runtime/rwlock.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/storage/storage_context.hpp"

namespace zinq::network {

using protocol::BRANCH_REPLICATION_ALPN;
inline constexpr std::string_view REPLICATION_TARGET = "zinq_network::replication";
// Block bytes per `BlockPush` frame (CIDs and encoding not counted): 12 MiB keeps a frame
// below the 16 MiB frame limit; a larger single block travels alone in its frame.
inline constexpr std::size_t BLOCK_PUSH_BATCH_BYTES = 12'582'912;
// Block reads of one commit or one catch-up kept in flight at the custodian at once.
inline constexpr std::size_t REPLICATION_READS_IN_FLIGHT = 64;

// One block as replication hands it on: its id and its bytes in stored form, shared with the
// read that produced them. Blocks are never copied on their way to the peers: a commit pushed
// to several peers is held once, and a frame is written from the blocks where they lie.
struct ReplicatedBlock {
  protocol::Cid cid{};
  blockstore::SharedBytes data;  // never null

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return *data; }
  [[nodiscard]] std::size_t size() const { return data->size(); }
};
using ReplicatedBlocks = std::vector<ReplicatedBlock>;
using SharedBlocks = std::shared_ptr<const ReplicatedBlocks>;
using BlockRead = blockstore::BlockResult<std::optional<blockstore::SharedBytes>>;

// The active workspace as replication reads it: its commit notices, its head and its blocks.
class ReplicationStore {
 public:
  virtual ~ReplicationStore() = default;
  // A receiver of every commit notice sent after the call.
  [[nodiscard]] virtual asio::awaitable<storage::NoticeReceiver<storage::CommitNotice>>
  subscribe() = 0;
  // The current head (read under the context's read lock, released at once).
  [[nodiscard]] virtual asio::awaitable<std::optional<blockstore::Cid>> head() = 0;
  // The block as the custodian stores it; absent when the custodian does not hold it.
  [[nodiscard]] virtual asio::awaitable<BlockRead> get_raw_block(blockstore::Cid cid) = 0;
  // The block decrypted under the workspace's key (commit blocks are read this way).
  [[nodiscard]] virtual asio::awaitable<BlockRead> get_block(blockstore::Cid cid) = 0;
  // True when the custodian stores blocks as given, so that `get_block` is the stored form
  // too: a walk then reads each commit block once.
  [[nodiscard]] virtual bool stores_plain() const { return false; }
  // True when a read is answered at once on the caller's thread under a lock of the store's
  // own (a custodian in this process): reads beside a walk then only contend with it.
  [[nodiscard]] virtual bool answers_in_place() const { return false; }
  // Takes each read of `get_raw_blocks_in_place` as it comes, with its block's id.
  using BlockReadSink = std::function<void(const blockstore::Cid&, BlockRead&)>;
  // Reads `cids` in stored form one after another, handing each read to `take` as soon as it
  // is made, so that no read waits for the others: the walk's way of reading a store that
  // answers in place. By default one `get_raw_block` a block.
  [[nodiscard]] virtual asio::awaitable<void> get_raw_blocks_in_place(
      std::span<const blockstore::Cid> cids, BlockReadSink take);
};

// A storage context and the lock that guards it, kept alive by `owner`.
struct StorageContextRef {
  std::shared_ptr<void> owner;
  runtime::AsyncRwLock* lock = nullptr;
  storage::StorageContext* context = nullptr;
  // The context's custody client, when the owner holds it apart from the context (a workspace
  // does): then it is not read out of a context that a commit may be replacing.
  std::optional<blockstore::BlockStore> client;
};
// Reads a block in stored form. Absent: the context's plain get, right for a custody client
// that stores blocks as given (the in-memory one).
using RawBlockGet = std::function<asio::awaitable<BlockRead>(blockstore::Cid)>;
[[nodiscard]] std::shared_ptr<ReplicationStore> storage_context_replication_store(
    StorageContextRef context, RawBlockGet raw_get = {});

// The peers that host a workspace (the workspace catalog's hosting entries).
using WorkspaceHosts =
    std::function<asio::awaitable<std::vector<core::NodeId>>(core::WorkspaceId workspace)>;
// Whether a failed connect is the endpoint's report that its own state is broken (empty: the
// failure's kind `EndpointCorrupted` says).
using EndpointCorrupted = std::function<bool(const endpoint::ConnectionError&)>;

// One persistent connection per peer, each in a slot of its own so that connecting to one peer
// never holds up pushes to others. Slots are made on first use and never removed; evicting a
// connection empties its slot.
class PeerConnectionCache {
 public:
  struct Slot {
    runtime::AsyncMutex mutex;
    std::optional<endpoint::Connection> connection;  // guarded by mutex
  };
  // The peer's slot, made empty when there is none.
  [[nodiscard]] asio::awaitable<std::shared_ptr<Slot>> slot(core::NodeId peer);
  // Takes the peer's connection out of its slot (the slot stays); true when there was one.
  asio::awaitable<bool> evict(core::NodeId peer);
  // The cached connection, if any.
  [[nodiscard]] asio::awaitable<std::optional<endpoint::Connection>> cached(core::NodeId peer);

 private:
  runtime::AsyncMutex mutex_;
  std::unordered_map<core::NodeId, std::shared_ptr<Slot>> slots_;  // guarded by mutex_
};

// What a push or catch-up task reports back to the service.
struct PeerHeadUpdate {
  enum class Outcome : std::uint8_t { Accepted, Rejected, Failed };
  core::NodeId peer;
  // The head the peer now holds (Accepted: the pushed head; Rejected: what the peer reported);
  // meaningless for Failed, which leaves the known head unchanged.
  std::optional<blockstore::Cid> head;
  Outcome outcome = Outcome::Failed;
  bool catch_up = false;
};

// Shared by every task the service starts.
struct ReplicationContext {
  core::WorkspaceId workspace_id;
  endpoint::Endpoint endpoint;
  std::shared_ptr<ReplicationStore> store;
  std::shared_ptr<PeerConnectionCache> connections = std::make_shared<PeerConnectionCache>();
  std::optional<RestartSignal> restart;
  EndpointCorrupted endpoint_corrupted;
  // Where tasks report; empty: nobody listens.
  std::function<void(PeerHeadUpdate)> report;
};
using SharedReplicationContext = std::shared_ptr<const ReplicationContext>;

struct PushOutcome {
  bool accepted = false;
  // Rejected: the head the peer reported, if any.
  std::optional<blockstore::Cid> peer_head;
};
using PushResult = std::expected<PushOutcome, core::SystemError>;

struct PushRequest {
  SharedReplicationContext context;
  core::WorkspaceId workspace_id;
  core::NodeId peer;
  SharedBlocks blocks;
  blockstore::Cid new_head;
  std::optional<blockstore::Cid> previous_head;
};

// The cached connection, or a new one (by the peer's id alone). "failed to connect to peer {}:
// {}" as `PeerConnection`; a corrupted endpoint also logs an ERROR and raises the restart
// signal.
[[nodiscard]] asio::awaitable<std::expected<endpoint::Connection, core::SystemError>>
get_or_connect_peer(SharedReplicationContext context, core::NodeId peer);
// One attempt: `BlockPush` frames, one `BranchUpdate` on "main", then one `BranchAck`, which
// must come as a frame of that type ("expected BranchAck, got {}").
[[nodiscard]] asio::awaitable<PushResult> push_commit_to_peer(PushRequest request);
// push_commit_to_peer; on any error the cached connection is evicted and the push tried once
// more on a fresh one. A rejection is an outcome and is not retried.
[[nodiscard]] asio::awaitable<PushResult> push_with_stale_retry(PushRequest request);

// How the blocks are cut into `BlockPush` frames: the blocks' index ranges [first, last).
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> block_push_batches(
    const ReplicatedBlocks& blocks);

// The `BlockPush` frame of blocks[first, last), byte for byte as the record's codec writes
// it, in chunks to be written in order: the frame's head, the CBOR heads and the ids are in
// `heads`, and each block's bytes are a chunk of their own that points into the block.
struct BlockPushFrame {
  std::vector<std::uint8_t> heads;
  std::vector<std::span<const std::uint8_t>> chunks;  // into `heads` and into the blocks
  std::uint64_t frame_bytes = 0;  // what the frame's head announces, the head included
  BlockPushFrame() = default;
  BlockPushFrame(const BlockPushFrame&) = delete;  // the chunks point into `heads`
  BlockPushFrame(BlockPushFrame&&) = default;
};
[[nodiscard]] std::expected<BlockPushFrame, core::SystemError> block_push_frame(
    const ReplicatedBlocks& blocks, std::size_t first, std::size_t last);
// The same frame of a record's blocks (a pull's chunk), pointing into `push`.
[[nodiscard]] std::expected<BlockPushFrame, core::SystemError> block_push_frame(
    const protocol::BlockPush& push);

// The application error a stream is reset with when a frame's bytes would pass the length its
// head announced.
inline constexpr std::uint64_t BLOCK_PUSH_FRAME_FAILED = 1;
// Writes `frame` to `send`: chunks below 16 KiB gathered into writes of up to 256 KiB in
// `gather` (reused across frames), larger blocks from where they lie. A write that would pass
// the frame's announced end is not made: the stream is reset and the error returned.
[[nodiscard]] asio::awaitable<std::expected<void, core::SystemError>> send_block_push_frame(
    endpoint::SendStream& send, const BlockPushFrame& frame, std::vector<std::uint8_t>& gather);

// The push task of one commit to one peer; reports its outcome.
asio::awaitable<void> replicate_to_peer(SharedReplicationContext context, core::NodeId peer,
                                        SharedBlocks blocks, blockstore::Cid new_head,
                                        std::optional<blockstore::Cid> previous_head);

// The blocks of the commits from `head` back to `since` (excluded) or to the first commit:
// each commit's changed blocks and the commit block itself, once each, in ascending id order,
// in stored form. A commit block that cannot be read or decoded fails the whole walk; a data
// block that cannot be read is skipped with a WARN. `since` equal to `head` gives nothing.
// The chain is read one commit after another (each names its parent); the blocks it names are
// read while it is walked, at most REPLICATION_READS_IN_FLIGHT at a time. Only first parents
// are followed: a merge commit's other parent is not walked.
[[nodiscard]] asio::awaitable<std::expected<ReplicatedBlocks, core::SystemError>>
collect_catch_up_shared_blocks(std::shared_ptr<ReplicationStore> store, blockstore::Cid head,
                               std::optional<blockstore::Cid> since);
// The same blocks, each copied into a record of its own (what a pull's answer holds).
[[nodiscard]] asio::awaitable<std::expected<std::vector<protocol::BlockEntry>, core::SystemError>>
collect_catch_up_blocks(std::shared_ptr<ReplicationStore> store, blockstore::Cid head,
                        std::optional<blockstore::Cid> since);

// Brings one peer from `known_head` to `local_head` in one push; reports its outcome. A peer
// already at `local_head` is sent nothing.
asio::awaitable<void> catch_up_peer(SharedReplicationContext context, core::NodeId peer,
                                    blockstore::Cid local_head,
                                    std::optional<blockstore::Cid> known_head);

struct ReplicationServiceConfig {
  // Absent: the service is idle and ends at once.
  std::optional<core::WorkspaceId> active_workspace;
  std::optional<endpoint::Endpoint> endpoint;
  std::shared_ptr<ReplicationStore> store;
  std::optional<node_catalog::NodeCatalog> node_catalog;
  std::optional<RestartSignal> restart;
  // Absent: no peer hosts anything, and no commit is pushed.
  WorkspaceHosts hosts_of;
  EndpointCorrupted endpoint_corrupted;
};

[[nodiscard]] runtime::JoinHandle<void> start_replication_service(
    asio::any_io_executor executor, ReplicationServiceConfig config);
asio::awaitable<void> run_replication_service(ReplicationServiceConfig config);

}  // namespace zinq::network
