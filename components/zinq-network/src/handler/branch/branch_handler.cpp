/*
 * Serves branch replication between nodes. A stream either asks for a branch, answered by
 * BlockPush frames and a closing BranchPullResponse, or pushes blocks in BlockPush frames that end
 * with one BranchUpdate, answered by a BranchAck. handle_stream gathers pushed blocks in memory up
 * to a limit; apply_branch_update then checks the peer, the head, the hashes and the descent,
 * stores the blocks and installs the new head last. A refused push comes back as a BranchAck,
 * while malformed input and storage errors end the stream unanswered and are logged by the accept
 * loop. Writers take the send stream's lock, since a heartbeat shares that stream during
 * installation.
 */
#include "zinq/network/branch_handler.hpp"

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "handler/request_service.hpp"
#include "zinq/blockstore/cid.hpp"
#include "zinq/core/errors.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/network/replication.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/task/forward.hpp"
#include "zinq/telemetry/log.hpp"

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in one of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {
namespace {

using protocol::BlockEntry;
using protocol::BranchAck;
using protocol::BranchUpdate;
using protocol::Cid;
using protocol::MessageType;
using telemetry::field;
using Outcome = std::expected<void, core::SystemError>;

constexpr std::string_view kTarget = BRANCH_HANDLER_TARGET;

std::string hex(const Cid& cid) { return core::lower_hex(std::span<const std::uint8_t>(cid)); }
std::string hex_or_none(const std::optional<Cid>& cid) { return cid ? hex(*cid) : "none"; }

// Counts block contents alone, without cids or encoding overhead. The limit on pending bytes is
// measured this way, so the frames on the wire are somewhat larger than the number compared.
std::size_t data_bytes(const std::vector<BlockEntry>& blocks) {
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.data.size();
  return total;
}

core::SystemError storage_read(std::string text) {
  return core::SystemError(core::StorageError::Read{std::move(text)});
}

// Takes the leading bytes of the cid as the hash value. A cid is a BLAKE3 digest, so those bytes
// are already evenly spread. With a 64-bit size_t, a cid starting 01 02 followed by zeros gives
// 0x0102000000000000. Cids that share these bytes are still told apart by the table's full
// comparison.
struct UnorderedCidHash {
  std::size_t operator()(const Cid& cid) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | cid[i];
    return h;
  }
};

// One typed frame under the stream's lock, held for that frame only.
template <class T>
asio::awaitable<Outcome> write_shared(std::shared_ptr<task::SharedSendStream> send,
                                      MessageType type, const T& record) {
  // Encoding comes before the lock is requested, so other writers wait only for the write itself
  // and an encoding error never touches the lock.
  auto frame = protocol::encode_frame(type, record);
  if (!frame) {
    co_return std::unexpected(detail::protocol_failure("CBOR encode error: " +
                                                       frame.error().message));
  }
  auto guard = co_await send->lock.lock();
  auto written = co_await endpoint::write_frame_bytes(send->stream, *frame);
  if (!written) co_return std::unexpected(detail::protocol_failure(written.error().message));
  co_return Outcome();
}

// One BlockPush frame under the stream's lock, byte for byte as encode_frame gives it, written
// by the push's own frame writer: small pieces gathered, large blocks from where they lie, so no
// frame-sized buffer is built before its first byte goes.
asio::awaitable<Outcome> write_block_push(std::shared_ptr<task::SharedSendStream> send,
                                          const protocol::BlockPush& push,
                                          std::vector<std::uint8_t>& gather) {
  // `gather` is scratch space owned by the caller, so one buffer can serve all chunks of a pull.
  // Large blocks are written from `push` itself, which must therefore stay alive and unchanged
  // until the await ends.
  auto frame = block_push_frame(push);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto locking = send->lock.lock();
  // The guard needs a name: it holds the lock until the function returns, which keeps another
  // writer's frame from landing in the middle of this one.
  auto guard = co_await std::move(locking);
  auto writing = send_block_push_frame(send->stream, *frame, gather);
  co_return co_await std::move(writing);
}

// `peer_head` reports this node's head to the sender. It stays empty where the head must not be
// told, as for an unknown peer, or where no replica was found.
BranchAck refusal(const Cid& new_head, std::string reason, std::optional<Cid> peer_head) {
  return BranchAck{new_head, false, std::move(reason), peer_head};
}

// `ack` is taken by value because write_shared keeps only a reference to it; callers pass
// temporaries, which live on in this coroutine's frame during the write.
asio::awaitable<Outcome> answer(std::shared_ptr<task::SharedSendStream> send, BranchAck ack) {
  auto written = write_shared(std::move(send), MessageType::BranchAck, ack);
  co_return co_await std::move(written);
}

// Whether the history of `new_head`, as far as the pushed commits reach, meets
// `previous_head`. Only pushed commits are walked: a commit this node already holds is older
// history, and the walk is bounded by the blocks of the push.
std::expected<bool, core::SystemError> descends_from(
    ReplicaWorkspace& replica, const std::vector<BlockEntry>& blocks, const Cid& new_head,
    const Cid& previous_head) {
  std::unordered_map<Cid, std::size_t, UnorderedCidHash> by_cid;
  // For a cid pushed twice, emplace keeps the first index. The caller has already verified the
  // hashes, so both copies hold the same bytes.
  for (std::size_t i = 0; i < blocks.size(); ++i) by_cid.emplace(blocks[i].cid, i);
  std::unordered_set<Cid, UnorderedCidHash> seen;
  std::deque<Cid> queue{new_head};
  while (!queue.empty()) {
    const Cid at = queue.front();
    queue.pop_front();
    // Compared before the lookup, because the previous head need not be part of the push. Example:
    // the push holds C with parent B, and B with parent A, and the previous head is A. The queue
    // yields C, then B, then A, which matches here although no pushed block has that cid.
    if (at == previous_head) return true;
    // Merges can reach one commit by two paths; the set makes sure its links are read and queued
    // once.
    if (!seen.insert(at).second) continue;
    const auto found = by_cid.find(at);
    if (found == by_cid.end()) continue;
    // The links come from the pushed bytes and not from storage, as nothing has been stored at
    // this point. That is why first_cid_mismatch has to run before this function.
    auto links = replica.commit_links(blocks[found->second].data);
    if (!links) return std::unexpected(std::move(links.error()));
    if (links->parent) queue.push_back(*links->parent);
    if (links->merge_parent) queue.push_back(*links->merge_parent);
  }
  return false;
}

// The first block whose BLAKE3 is not its `cid`, as the storage error; none when all match.
asio::awaitable<Outcome> handle_pull_request(const BranchHandlerConfig& config,
                                             const core::NodeId& peer,
                                             std::shared_ptr<task::SharedSendStream> send,
                                             protocol::BranchPullRequest request) {
  if (!config.pull_source) {
    co_return std::unexpected(detail::protocol_failure("pull requests not supported on this node"));
  }
  // Denial is the default: without a peer_allowed callback no pull is served. A denied pull ends
  // the stream with an error, since BranchAck answers pushes and not pulls.
  bool allowed = false;
  if (config.peer_allowed) {
    auto asked = config.peer_allowed(peer, request.workspace_id);
    allowed = co_await std::move(asked);
  }
  if (!allowed) {
    co_return std::unexpected(detail::protocol_failure(
        "pull refused: peer " + peer.did() + " is not a known host of workspace " +
        request.workspace_id.urn()));
  }
  ZINQ_INFO(kTarget, "handling pull request", field("workspace_id", request.workspace_id.urn()),
            field("branch", request.branch), field("since", hex_or_none(request.since)));
  auto pulling = config.pull_source->pull(peer, request.workspace_id, request.branch,
                                          request.since);
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));

  // Counted before the blocks are moved into chunks. The closing response carries this total over
  // all chunks.
  const auto block_count = static_cast<std::uint32_t>(pulled->blocks.size());
  std::vector<protocol::BlockPush> chunks = chunk_block_push(std::move(pulled->blocks));
  std::vector<std::uint8_t> gather;
  // The lock is taken for each chunk separately. A pull that yields no blocks produces no chunks,
  // and then the response alone is sent.
  for (const auto& chunk : chunks) {
    auto writing = write_block_push(send, chunk, gather);
    if (auto written = co_await std::move(writing); !written) co_return written;
  }
  // The response goes last, so a receiver that has read it knows no further BlockPush of this pull
  // will follow, and can compare the block count with what it received.
  const protocol::BranchPullResponse response{request.workspace_id, request.branch, pulled->head,
                                              block_count};
  auto closing = write_shared(send, MessageType::BranchPullResponse, response);
  if (auto written = co_await std::move(closing); !written) co_return written;
  ZINQ_INFO(kTarget, "completed pull request", field("workspace_id", request.workspace_id.urn()),
            field("block_count", static_cast<std::uint64_t>(block_count)),
            field("head", hex(pulled->head)));
  co_return Outcome();
}

core::SystemError read_failure(protocol::ProtocolError error) {
  return detail::protocol_failure(std::move(error.message));
}

std::string type_name(MessageType type) { return std::string(protocol::message_type_name(type)); }

}  // namespace

// A frame holds hundreds of small blocks: hashed side by side (and a large frame on several
// threads), they cost a fraction of hashing them one by one.
std::optional<core::SystemError> first_cid_mismatch(const std::vector<BlockEntry>& blocks) {
  // Views into the blocks, so nothing is copied for hashing; `blocks` must not change while they
  // are in use.
  std::vector<std::span<const std::uint8_t>> inputs;
  inputs.reserve(blocks.size());
  for (const auto& block : blocks) inputs.emplace_back(block.data);
  const std::vector<blockstore::Cid> cids = blockstore::cids_of(inputs);
  // Relies on cids_of returning results in input order. The error gives the claimed cid first and
  // the computed one second, for the earliest block that differs.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (cids[i].bytes != blocks[i].cid) {
      return core::SystemError(core::StorageError::CidMismatch{
          hex(blocks[i].cid), blockstore::cid_hex(cids[i])});
    }
  }
  return std::nullopt;
}

// Packs blocks greedily, in order, into pushes of at most BLOCK_PUSH_CHUNK_BYTES of content. If
// that limit were 100, blocks of 60, 30 and 20 bytes would give one chunk of 90 and one of 20,
// because 90 + 20 exceeds it. A block is never split: one of 150 bytes would travel alone in an
// oversized chunk. No blocks give no chunks.
std::vector<protocol::BlockPush> chunk_block_push(std::vector<BlockEntry> blocks) {
  std::vector<protocol::BlockPush> chunks;
  protocol::BlockPush chunk;
  std::size_t bytes = 0;
  for (auto& block : blocks) {
    if (!chunk.blocks.empty() && bytes + block.data.size() > BLOCK_PUSH_CHUNK_BYTES) {
      chunks.push_back(std::move(chunk));
      // A moved-from push has no state to rely on, so the next chunk starts from a fresh value,
      // and its byte count from zero.
      chunk = protocol::BlockPush{};
      bytes = 0;
    }
    bytes += block.data.size();
    chunk.blocks.push_back(std::move(block));
  }
  if (!chunk.blocks.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

// This text goes into the fast-forward refusals, so a change here changes what the sending peer
// reads.
std::string optional_cid_debug(const std::optional<Cid>& cid) {
  return cid ? "Some(Cid(" + hex(*cid) + "))" : "None";
}

// Checks run before any write to the replica, so a push refused by them leaves it untouched. After
// store_blocks one refusal is still possible, when the head has moved by the time of the
// installation. `config` is a reference and must outlive the awaited call.
asio::awaitable<Outcome> apply_branch_update(const BranchHandlerConfig& config, core::NodeId peer,
                                             std::shared_ptr<task::SharedSendStream> send,
                                             std::vector<BlockEntry> blocks, BranchUpdate update) {
  ZINQ_INFO(kTarget, "received block push",
            field("block_count", static_cast<std::uint64_t>(blocks.size())),
            field("total_bytes", static_cast<std::uint64_t>(data_bytes(blocks))));
  ZINQ_INFO(kTarget, "received branch update", field("workspace_id", update.workspace_id.urn()),
            field("new_head", hex(update.new_head)),
            field("previous_head", hex_or_none(update.previous_head)));
  const Cid new_head = update.new_head;

  // Who may push comes first: an unknown peer stores nothing and learns nothing of our head.
  bool allowed = false;
  // Without a peer_allowed callback `allowed` stays false and the push is refused.
  if (config.peer_allowed) {
    auto asked = config.peer_allowed(peer, update.workspace_id);
    allowed = co_await std::move(asked);
  }
  if (!allowed) {
    ZINQ_INFO(kTarget, "refused branch update from unknown peer", field("peer", peer.did()),
              field("workspace_id", update.workspace_id.urn()));
    auto refused = answer(send, refusal(new_head,
                                        "replication refused: peer is not a known host of "
                                        "workspace " + update.workspace_id.urn(),
                                        std::nullopt));
    co_return co_await std::move(refused);
  }

  std::shared_ptr<ReplicaWorkspace> replica;
  if (config.replicas) {
    auto finding = config.replicas->replica(update.workspace_id);
    replica = co_await std::move(finding);
  }
  if (!replica) {
    // Separates a node that hosts no workspace from one that hosts others. The local id reads
    // "none" when replicas exist but no host_workspace_id is configured.
    const bool any = config.host_workspace_id || (config.replicas && config.replicas->hosts_any());
    std::string reason = any ? "workspace mismatch: local=" +
                                   (config.host_workspace_id ? config.host_workspace_id->urn()
                                                             : std::string("none")) +
                                   ", remote=" + update.workspace_id.urn()
                             : std::string(kNoHostWorkspace);
    auto refused = answer(send, refusal(new_head, std::move(reason), std::nullopt));
    co_return co_await std::move(refused);
  }

  auto reading = replica->main_head();
  const std::optional<Cid> local_head = co_await std::move(reading);
  // Two empty heads count as equal, which lets the first push into a workspace without a head go
  // through. If the local head is B and the sender expected A, the refusal carries B. This early
  // comparison spares the hashing and storing of a push that is already stale; install_head
  // decides again later.
  if (update.previous_head != local_head) {
    auto refused = answer(send, refusal(new_head,
                                        "fast-forward rejected: local head is " +
                                            optional_cid_debug(local_head) + ", sender expected " +
                                            optional_cid_debug(update.previous_head),
                                        local_head));
    co_return co_await std::move(refused);
  }

  // Every block is checked before any is stored, and the commits read below are the ones
  // their ids name.
  if (auto mismatch = first_cid_mismatch(blocks)) co_return std::unexpected(std::move(*mismatch));

  // Skipped for a first push, which has no earlier head to descend from, and for an update that
  // names the same head twice, which trivially holds.
  if (update.previous_head && *update.previous_head != new_head) {
    auto descends = descends_from(*replica, blocks, new_head, *update.previous_head);
    if (!descends) co_return std::unexpected(std::move(descends.error()));
    // Storage and parsing errors have already returned above, so false here means the walk ended
    // without meeting the previous head, and the sender gets a proper refusal.
    if (!*descends) {
      auto refused = answer(send, refusal(new_head,
                                          "new head " + hex(new_head) + " does not descend from " +
                                              hex(*update.previous_head),
                                          local_head));
      co_return co_await std::move(refused);
    }
  }

  // Taken now because the vector is moved into store_blocks on the next line, and the log entry
  // still needs the count.
  const std::uint64_t block_count = blocks.size();
  // Blocks are stored before the head moves. If storing fails, the old head is still in place; in
  // the other order a failure could leave a head that names blocks this node does not hold.
  auto storing = replica->store_blocks(std::move(blocks));
  if (auto stored = co_await std::move(storing); !stored) co_return stored;
  ZINQ_INFO(kTarget, "stored pushed blocks", field("block_count", block_count));

  // The expected head is passed again because other work can run during the awaits since main_head
  // was read, and may have moved it. The heartbeat wraps the installation and shares `send`, which
  // is why the answer below has to go through the stream's lock.
  auto installing = replica->install_head(update.previous_head, new_head);
  auto beating = with_stream_heartbeat(std::move(installing), send, config.heartbeat_schedules);
  auto installed = co_await std::move(beating);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Losing that race is a refusal and not an error. The answer carries the head found at
  // installation, not `local_head` read earlier, which may be out of date. Nothing here removes
  // the blocks already stored.
  if (!installed->installed) {
    auto refused = answer(send, refusal(new_head,
                                        "fast-forward rejected: local head is " +
                                            optional_cid_debug(installed->current_head) +
                                            ", sender expected " +
                                            optional_cid_debug(update.previous_head),
                                        installed->current_head));
    co_return co_await std::move(refused);
  }
  ZINQ_INFO(kTarget, "accepted branch update from peer", field("commit", hex(new_head)));
  auto accepted = answer(send, BranchAck{new_head, true, std::nullopt, std::nullopt});
  co_return co_await std::move(accepted);
}

BranchHandler::BranchHandler(BranchHandlerConfig config) : config_(std::move(config)) {}

asio::awaitable<void> BranchHandler::accept(endpoint::Connection connection) {
  const core::NodeId peer = connection.remote_node_id();
  ZINQ_INFO(kTarget, "accepted connection", field("remote", peer.did()),
            field("protocol", BRANCH_REPLICATION_ALPN));
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    // The send half is shared so that handle_stream and a heartbeat can hold it while this loop
    // keeps its own reference to finish the stream afterwards.
    auto send = std::make_shared<task::SharedSendStream>(std::move(stream->send));
    auto serving = handle_stream(peer, send, std::move(stream->recv));
    auto served = co_await std::move(serving);
    // A failed stream is not finished: it is reset once its last owner lets go, so the peer does
    // not take it for a complete answer. The loop then goes on to the next stream of the
    // connection.
    if (!served) {
      ZINQ_ERROR(kTarget, "branch stream error", field("error", served.error().to_string()));
      continue;
    }
    // A send half dropped while open is reset, which would throw away an answer still queued
    // behind flow control: the acknowledgement, or a pull's last chunks and its response.
    auto locking = send->lock.lock();
    // Holding the lock keeps the finish from cutting into a frame that another owner of the stream
    // is still writing.
    auto guard = co_await std::move(locking);
    auto finishing = send->stream.finish();
    (void)co_await std::move(finishing);
  }
}

// The first frame decides the course: a pull request is handled at once, a BlockPush starts the
// collecting loop, and a BranchUpdate is already a complete push without blocks. The configuration
// is read through the handler, which must therefore stay alive until this coroutine ends.
asio::awaitable<Outcome> BranchHandler::handle_stream(core::NodeId peer,
                                                      std::shared_ptr<task::SharedSendStream> send,
                                                      endpoint::RecvStream recv) const {
  auto first = co_await endpoint::read_frame(recv);
  if (!first) co_return std::unexpected(read_failure(std::move(first.error())));
  std::vector<BlockEntry> pending;
  std::size_t pending_bytes = 0;
  std::optional<BranchUpdate> update;
  switch (first->type) {
    case MessageType::BranchPullRequest: {
      auto request = protocol::decode_branch_pull_request(first->payload);
      if (!request) {
        co_return std::unexpected(detail::protocol_failure(
            "failed to decode BranchPullRequest: " + request.error().to_string()));
      }
      auto pulling = handle_pull_request(config_, peer, std::move(send), std::move(*request));
      co_return co_await std::move(pulling);
    }
    case MessageType::BlockPush: {
      auto push = protocol::decode_block_push(first->payload);
      if (!push) {
        co_return std::unexpected(
            detail::protocol_failure("failed to decode BlockPush: " + push.error().to_string()));
      }
      // Measured before the blocks are moved out of `push`, which would leave nothing to count.
      pending_bytes = data_bytes(push->blocks);
      pending = std::move(push->blocks);
      break;
    }
    case MessageType::BranchUpdate: {
      auto decoded = protocol::decode_branch_update(first->payload);
      if (!decoded) {
        co_return std::unexpected(detail::protocol_failure("failed to decode BranchUpdate: " +
                                                           decoded.error().to_string()));
      }
      update = std::move(*decoded);
      break;
    }
    default:
      co_return std::unexpected(detail::protocol_failure(
          "expected BlockPush, BranchUpdate, or BranchPullRequest, got " + type_name(first->type)));
  }
  // Reads until the BranchUpdate arrives. The limit is tested before each further read, so the
  // memory held can pass it by at most the blocks of one frame. With a limit of 100 and pushes of
  // 80 and 50 bytes, the second is still taken in, and the stream ends at 130 before a third frame
  // is read.
  while (!update) {
    // A push may hold only so much ahead of its update; past that the stream ends unanswered
    // and nothing of it is stored.
    if (pending_bytes > config_.max_pending_bytes) {
      co_return std::unexpected(detail::protocol_failure(
          "block push too large: more than " + std::to_string(config_.max_pending_bytes) +
          " bytes of blocks before the BranchUpdate"));
    }
    auto next = co_await endpoint::read_frame(recv);
    if (!next) co_return std::unexpected(read_failure(std::move(next.error())));
    // Only more blocks or the closing update are valid from here on; a BranchPullRequest, accepted
    // as a first frame, ends the stream with an error.
    if (next->type == MessageType::BlockPush) {
      auto push = protocol::decode_block_push(next->payload);
      if (!push) {
        co_return std::unexpected(
            detail::protocol_failure("failed to decode BlockPush: " + push.error().to_string()));
      }
      const std::size_t chunk_bytes = data_bytes(push->blocks);
      ZINQ_DEBUG(kTarget, "received block push chunk",
                 field("block_count", static_cast<std::uint64_t>(push->blocks.size())),
                 field("chunk_bytes", static_cast<std::uint64_t>(chunk_bytes)));
      pending_bytes += chunk_bytes;
      for (auto& block : push->blocks) pending.push_back(std::move(block));
    } else if (next->type == MessageType::BranchUpdate) {
      auto decoded = protocol::decode_branch_update(next->payload);
      if (!decoded) {
        co_return std::unexpected(detail::protocol_failure("failed to decode BranchUpdate: " +
                                                           decoded.error().to_string()));
      }
      update = std::move(*decoded);
    } else {
      co_return std::unexpected(detail::protocol_failure(
          "expected BlockPush or BranchUpdate, got " + type_name(next->type)));
    }
  }
  if (pending_bytes > config_.max_pending_bytes) {
    co_return std::unexpected(detail::protocol_failure(
        "block push too large: more than " + std::to_string(config_.max_pending_bytes) +
        " bytes of blocks before the BranchUpdate"));
  }
  // The update ends the reading: frames sent after it on the same stream are not looked at. `send`
  // is handed on so that apply_branch_update can write the acknowledgement, while the accept loop
  // keeps its own reference for the finish.
  auto applying =
      apply_branch_update(config_, std::move(peer), std::move(send), std::move(pending),
                          std::move(*update));
  co_return co_await std::move(applying);
}

}  // namespace zinq::network
