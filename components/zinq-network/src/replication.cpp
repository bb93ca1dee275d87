// Branch replication, the pushing side: the service actor, the push over cached connections
// and the catch-up walk.

#include "zinq/network/replication.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "executors.hpp"
#include "zinq/core/error/network_error.hpp"
#include "zinq/core/error/storage_error.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/runtime/channel.hpp"
#include "zinq/storage/commit_record.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::network {

namespace {

using blockstore::Cid;
using telemetry::field;

core::SystemError protocol_error(std::string detail) {
  return core::SystemError(core::NetworkError::Protocol{std::move(detail)});
}
core::SystemError peer_connection_error(std::string detail) {
  return core::SystemError(core::NetworkError::PeerConnection{std::move(detail)});
}

protocol::Cid to_wire(const Cid& cid) { return cid.bytes; }
Cid from_wire(const protocol::Cid& cid) {
  Cid out;
  out.bytes = cid;
  return out;
}
std::optional<protocol::Cid> to_wire(const std::optional<Cid>& cid) {
  if (!cid) return std::nullopt;
  return cid->bytes;
}
std::optional<Cid> from_wire(const std::optional<protocol::Cid>& cid) {
  if (!cid) return std::nullopt;
  return from_wire(*cid);
}

void report(const SharedReplicationContext& context, PeerHeadUpdate update) {
  if (context && context->report) context->report(std::move(update));
}

// ---- block reads, many in flight

struct ReadJob {
  std::shared_ptr<ReplicationStore> store;
  std::vector<Cid> cids;
  bool raw = true;
  // Empty: the reading task itself failed.
  std::vector<std::optional<BlockRead>> out;
  std::atomic<std::size_t> next{0};
};

asio::awaitable<void> read_worker(std::shared_ptr<ReadJob> job) {
  for (;;) {
    const std::size_t i = job->next.fetch_add(1);
    if (i >= job->cids.size()) co_return;
    const Cid cid = job->cids[i];
    if (job->raw) {
      auto reading = job->store->get_raw_block(cid);
      job->out[i] = co_await std::move(reading);
    } else {
      auto reading = job->store->get_block(cid);
      job->out[i] = co_await std::move(reading);
    }
  }
}

// Reads the blocks in stored form, `in_flight` at a time; one result a block, in the order
// given.
asio::awaitable<std::vector<std::optional<BlockRead>>> read_raw_blocks(
    std::shared_ptr<ReplicationStore> store, std::vector<Cid> cids,
    std::size_t in_flight = REPLICATION_READS_IN_FLIGHT) {
  auto job = std::make_shared<ReadJob>();
  job->store = std::move(store);
  job->cids = std::move(cids);
  job->out.resize(job->cids.size());
  const std::size_t workers = std::min(job->cids.size(), std::max<std::size_t>(in_flight, 1));
  if (workers == 1) {
    auto reading = read_worker(job);
    co_await std::move(reading);
  } else if (workers > 1) {
    auto here = co_await asio::this_coro::executor;
    const auto executor = detail::shared_executor(here);
    std::vector<runtime::JoinHandle<void>> tasks;
    tasks.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) {
      tasks.push_back(runtime::spawn(executor, read_worker(job)));
    }
    for (auto& task : tasks) {
      auto joining = task.join();
      (void)co_await std::move(joining);
    }
  }
  co_return std::move(job->out);
}

}  // namespace

asio::awaitable<void> ReplicationStore::get_raw_blocks_in_place(std::span<const Cid> cids,
                                                               BlockReadSink take) {
  for (const Cid& cid : cids) {
    auto reading = get_raw_block(cid);
    auto read = co_await std::move(reading);
    take(cid, read);
  }
}

namespace {

// The store over a storage context and its lock.
class ContextStore final : public ReplicationStore {
 public:
  // The custody client is the context's own for its whole life (copies and adopted states
  // keep it), so it is taken once, here; from the owner when it holds it, since reading it out
  // of the context races with a commit that swaps the context in.
  ContextStore(StorageContextRef context, RawBlockGet raw)
      : ref_(std::move(context)), raw_(std::move(raw)),
        client_(ref_.client ? *ref_.client : ref_.context->custody_client()) {}

  asio::awaitable<storage::NoticeReceiver<storage::CommitNotice>> subscribe() override {
    auto locking = ref_.lock->read();
    auto guard = co_await std::move(locking);
    co_return ref_.context->commit_events.subscribe();
  }
  asio::awaitable<std::optional<Cid>> head() override {
    auto locking = ref_.lock->read();
    auto guard = co_await std::move(locking);
    co_return ref_.context->head;
  }
  // Hands on the read itself rather than awaiting it, so that a plain read costs no frame more
  // than get_block's.
  asio::awaitable<BlockRead> get_raw_block(Cid cid) override {
    if (raw_) return raw_(cid);
    return get_block(cid);
  }
  // The client's own get, as the handle makes it, without the handle's frame: a walk makes one
  // a commit, a reader one a block.
  asio::awaitable<BlockRead> get_block(Cid cid) override {
    const auto& client = client_.client();
    auto reading = client->get_block(cid);
    auto read = co_await std::move(reading);
    client->note_answered(1);
    co_return read;
  }
  // The plain reads one after another in one frame for them all: a walk reads a commit's
  // blocks so when the plain read is the stored form.
  asio::awaitable<void> get_raw_blocks_in_place(std::span<const Cid> cids,
                                                BlockReadSink take) override {
    if (raw_) return ReplicationStore::get_raw_blocks_in_place(cids, std::move(take));
    return get_plain_blocks(cids, std::move(take));
  }
  bool stores_plain() const override { return !raw_; }
  bool answers_in_place() const override {
    return !raw_ && client_.client()->serves_any_thread();
  }

 private:
  // The client's own gets one after another in one frame for them all.
  asio::awaitable<void> get_plain_blocks(std::span<const Cid> cids, BlockReadSink take) {
    const auto& client = client_.client();
    for (const Cid& cid : cids) {
      auto reading = client->get_block(cid);
      auto read = co_await std::move(reading);
      client->note_answered(1);
      take(cid, read);
    }
  }

  StorageContextRef ref_;
  RawBlockGet raw_;
  blockstore::BlockStore client_;
};

}  // namespace

std::shared_ptr<ReplicationStore> storage_context_replication_store(StorageContextRef context,
                                                                    RawBlockGet raw_get) {
  return std::make_shared<ContextStore>(std::move(context), std::move(raw_get));
}

// ---- connection cache

asio::awaitable<std::shared_ptr<PeerConnectionCache::Slot>> PeerConnectionCache::slot(
    core::NodeId peer) {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  auto& slot = slots_[peer];
  if (!slot) slot = std::make_shared<Slot>();
  co_return slot;
}

asio::awaitable<bool> PeerConnectionCache::evict(core::NodeId peer) {
  std::shared_ptr<Slot> slot;
  {
    auto locking = mutex_.lock();
    auto guard = co_await std::move(locking);
    auto it = slots_.find(peer);
    if (it == slots_.end()) co_return false;
    slot = it->second;
  }
  // The cache-wide lock is let go first: the slot may be held by a connect to this very peer,
  // and waiting for it under the cache lock would hold up pushes to every other peer.
  auto slot_locking = slot->mutex.lock();
  auto slot_guard = co_await std::move(slot_locking);
  const bool had = slot->connection.has_value();
  slot->connection.reset();
  co_return had;
}

asio::awaitable<std::optional<endpoint::Connection>> PeerConnectionCache::cached(
    core::NodeId peer) {
  auto finding = slot(peer);
  auto found = co_await std::move(finding);
  auto locking = found->mutex.lock();
  auto guard = co_await std::move(locking);
  co_return found->connection;
}

// ---- push

asio::awaitable<std::expected<endpoint::Connection, core::SystemError>> get_or_connect_peer(
    SharedReplicationContext context, core::NodeId peer) {
  auto finding = context->connections->slot(peer);
  auto slot = co_await std::move(finding);
  auto locking = slot->mutex.lock();
  auto guard = co_await std::move(locking);
  if (slot->connection) co_return *slot->connection;
  auto endpoint = context->endpoint;
  auto connecting = endpoint.connect_node(peer, std::string(BRANCH_REPLICATION_ALPN));
  auto connected = co_await std::move(connecting);
  const std::string peer_id = core::node_id_to_hex(peer);
  if (!connected) {
    const std::string error = connected.error().to_string();
    const bool corrupted =
        context->endpoint_corrupted
            ? context->endpoint_corrupted(connected.error())
            : connected.error().kind == endpoint::ConnectionError::Kind::EndpointCorrupted;
    if (corrupted) {
      ZINQ_ERROR(REPLICATION_TARGET,
                 "QUIC transport endpoint corrupted for this peer, requesting process restart",
                 field("peer_id", peer_id), field("error", error));
      if (context->restart) context->restart->request_restart();
    }
    co_return std::unexpected(
        peer_connection_error("failed to connect to peer " + peer_id + ": " + error));
  }
  ZINQ_DEBUG(REPLICATION_TARGET, "established persistent QUIC connection",
             field("peer_id", peer_id));
  slot->connection = *connected;
  co_return std::move(*connected);
}

std::vector<std::pair<std::size_t, std::size_t>> block_push_batches(
    const ReplicatedBlocks& blocks) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t first = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t size = blocks[i].size();
    if (i > first && total + size > BLOCK_PUSH_BATCH_BYTES) {
      batches.emplace_back(first, i);
      first = i;
      total = 0;
    }
    total += size;
  }
  // The last batch is always written, even empty.
  batches.emplace_back(first, blocks.size());
  return batches;
}

namespace {

// {"blocks": [{"cid": bytes, "data": bytes}, ...]}, the fields in the record's order, written
// by the record codec's writer behind room for the frame's head; each block's bytes go where
// its "data" head ends. `cid_at(i)` and `data_at(i)` are the i-th block's id and bytes.
template <class CidAt, class DataAt>
std::expected<BlockPushFrame, core::SystemError> write_block_push_frame(std::size_t count,
                                                                        CidAt cid_at,
                                                                        DataAt data_at) {
  protocol::CborWriter writer(std::vector<std::uint8_t>(protocol::FRAME_HEADER_BYTES));
  writer.buffer().push_back(static_cast<std::uint8_t>(protocol::MessageType::BlockPush));
  writer.map_head(1);
  writer.text("blocks");
  writer.array_head(count);
  std::vector<std::size_t> cuts;
  cuts.reserve(count);
  std::uint64_t data_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> data = data_at(i);
    writer.map_head(2);
    writer.text("cid");
    writer.bytes(cid_at(i));
    writer.text("data");
    writer.head(protocol::Major::Bytes, data.size());
    cuts.push_back(writer.buffer().size());
    data_bytes += data.size();
  }
  BlockPushFrame frame;
  frame.heads = writer.take();
  auto& heads = frame.heads;
  // The frame's length counts the blocks too, which the writer never sees.
  const std::uint64_t length = heads.size() - protocol::FRAME_HEADER_BYTES + data_bytes;
  if (length > 0xFFFF'FFFFULL) {
    return std::unexpected(protocol_error("CBOR encode error: payload of " +
                                          std::to_string(length - 1) +
                                          " bytes does not fit a frame length"));
  }
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(length));
  std::copy(header.begin(), header.end(), heads.begin());
  frame.frame_bytes = protocol::FRAME_HEADER_BYTES + length;
  const std::span<const std::uint8_t> all(heads);
  std::size_t from = 0;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    frame.chunks.push_back(all.subspan(from, cuts[k] - from));
    const std::span<const std::uint8_t> data = data_at(k);
    if (!data.empty()) frame.chunks.push_back(data);
    from = cuts[k];
  }
  if (from < all.size()) frame.chunks.push_back(all.subspan(from));
  return frame;
}

}  // namespace

std::expected<BlockPushFrame, core::SystemError> block_push_frame(const ReplicatedBlocks& blocks,
                                                                  std::size_t first,
                                                                  std::size_t last) {
  return write_block_push_frame(
      last - first,
      [&](std::size_t i) { return std::span<const std::uint8_t>(blocks[first + i].cid); },
      [&](std::size_t i) { return blocks[first + i].bytes(); });
}

std::expected<BlockPushFrame, core::SystemError> block_push_frame(
    const protocol::BlockPush& push) {
  const auto& blocks = push.blocks;
  return write_block_push_frame(
      blocks.size(), [&](std::size_t i) { return std::span<const std::uint8_t>(blocks[i].cid); },
      [&](std::size_t i) { return std::span<const std::uint8_t>(blocks[i].data); });
}

namespace {

// A block at least this large is written from where it lies; smaller chunks are gathered
// into one write of up to kGatherBytes (a write is a trip to the endpoint).
constexpr std::size_t kDirectWriteBytes = std::size_t{16} << 10;
constexpr std::size_t kGatherBytes = std::size_t{256} << 10;

asio::awaitable<std::expected<void, core::SystemError>> write_all(
    endpoint::SendStream& send, std::span<const std::uint8_t> bytes) {
  auto writing = send.write_all(bytes);
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(protocol_error("failed to write frame: " + written.error().text));
  }
  co_return std::expected<void, core::SystemError>();
}

}  // namespace

asio::awaitable<std::expected<void, core::SystemError>> send_block_push_frame(
    endpoint::SendStream& send, const BlockPushFrame& frame, std::vector<std::uint8_t>& gather) {
  // Each write is checked against the frame's announced end before it goes: a frame longer
  // than its length would be read by the peer as the start of the next one, so the stream is
  // reset instead of sending a byte past it.
  std::uint64_t sent = 0;
  const auto write_checked =
      [&](std::span<const std::uint8_t> out) -> std::optional<core::SystemError> {
    if (sent + out.size() <= frame.frame_bytes) {
      sent += out.size();
      return std::nullopt;
    }
    send.reset(BLOCK_PUSH_FRAME_FAILED);
    return protocol_error("BlockPush frame passes its announced " +
                          std::to_string(frame.frame_bytes) + " bytes");
  };
  gather.clear();
  for (const auto chunk : frame.chunks) {
    if (chunk.size() < kDirectWriteBytes) {
      gather.insert(gather.end(), chunk.begin(), chunk.end());
      if (gather.size() < kGatherBytes) continue;
    } else if (!gather.empty()) {
      if (auto failed = write_checked(gather)) co_return std::unexpected(std::move(*failed));
      auto writing = write_all(send, gather);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
      gather.clear();
    }
    const std::span<const std::uint8_t> out =
        gather.empty() ? chunk : std::span<const std::uint8_t>(gather);
    if (auto failed = write_checked(out)) co_return std::unexpected(std::move(*failed));
    auto writing = write_all(send, out);
    auto written = co_await std::move(writing);
    if (!written) co_return written;
    gather.clear();
  }
  if (!gather.empty()) {
    if (auto failed = write_checked(gather)) co_return std::unexpected(std::move(*failed));
    auto writing = write_all(send, gather);
    auto written = co_await std::move(writing);
    if (!written) co_return written;
  }
  if (sent != frame.frame_bytes) {
    send.reset(BLOCK_PUSH_FRAME_FAILED);
    co_return std::unexpected(protocol_error("BlockPush frame of " + std::to_string(sent) +
                                             " bytes, " + std::to_string(frame.frame_bytes) +
                                             " announced"));
  }
  co_return std::expected<void, core::SystemError>();
}

namespace {

asio::awaitable<std::expected<void, core::SystemError>> send_block_push(
    endpoint::SendStream& send, const ReplicatedBlocks& blocks, std::size_t first,
    std::size_t last, std::vector<std::uint8_t>& gather) {
  auto built = block_push_frame(blocks, first, last);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto sending = send_block_push_frame(send, *built, gather);
  co_return co_await std::move(sending);
}

template <class T>
asio::awaitable<std::expected<void, core::SystemError>> send_record(endpoint::SendStream& send,
                                                                   protocol::MessageType type,
                                                                   const T& record) {
  auto frame = protocol::encode_frame(type, record);
  if (!frame) co_return std::unexpected(protocol_error(frame.error().message));
  auto writing = endpoint::write_frame_bytes(send, *frame);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(protocol_error(written.error().message));
  co_return std::expected<void, core::SystemError>();
}

}  // namespace

asio::awaitable<PushResult> push_commit_to_peer(PushRequest request) {
  const std::string peer_id = core::node_id_to_hex(request.peer);
  auto connecting = get_or_connect_peer(request.context, request.peer);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) {
    co_return std::unexpected(peer_connection_error(
        "failed to open bi stream to peer " + peer_id + ": " + stream.error().to_string()));
  }
  static const ReplicatedBlocks kNoBlocks;
  const ReplicatedBlocks& blocks = request.blocks ? *request.blocks : kNoBlocks;
  std::vector<std::uint8_t> gather;
  for (const auto& [first, last] : block_push_batches(blocks)) {
    auto sending = send_block_push(stream->send, blocks, first, last, gather);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  protocol::BranchUpdate update;
  update.workspace_id = request.workspace_id;
  update.branch = "main";
  update.previous_head = to_wire(request.previous_head);
  update.new_head = to_wire(request.new_head);
  auto sending = send_record(stream->send, protocol::MessageType::BranchUpdate, update);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto finishing = stream->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) {
    co_return std::unexpected(
        protocol_error("failed to finish send: " + finished.error().text));
  }
  auto reading = endpoint::read_frame(stream->recv);
  auto frame = co_await std::move(reading);
  if (!frame) co_return std::unexpected(protocol_error(frame.error().message));
  // Any other reply is refused, even one whose payload happens to read as an acknowledgement.
  if (frame->type != protocol::MessageType::BranchAck) {
    co_return std::unexpected(protocol_error(
        "expected BranchAck, got " + std::string(protocol::message_type_name(frame->type))));
  }
  auto ack = protocol::decode_branch_ack(frame->payload);
  if (!ack) {
    co_return std::unexpected(
        protocol_error("failed to decode BranchAck: " + ack.error().to_string()));
  }
  const std::string commit = blockstore::cid_hex(request.new_head);
  if (ack->accepted) {
    ZINQ_INFO(REPLICATION_TARGET, "replicated commit to peer", field("peer_id", peer_id),
              field("commit", commit));
    co_return PushOutcome{true, std::nullopt};
  }
  const std::string reason = ack->reason.value_or("unknown");
  ZINQ_WARN(REPLICATION_TARGET, "peer rejected commit", field("peer_id", peer_id),
            field("commit", commit), field("reason", reason));
  co_return PushOutcome{false, from_wire(ack->peer_head)};
}

asio::awaitable<PushResult> push_with_stale_retry(PushRequest request) {
  auto first_try = push_commit_to_peer(request);
  auto first = co_await std::move(first_try);
  if (first) co_return first;
  auto evicting = request.context->connections->evict(request.peer);
  (void)co_await std::move(evicting);
  const std::string peer_id = core::node_id_to_hex(request.peer);
  const std::string error = first.error().to_string();
  ZINQ_DEBUG(REPLICATION_TARGET, "evicted stale connection, retrying", field("peer_id", peer_id),
             field("error", error));
  auto second_try = push_commit_to_peer(std::move(request));
  co_return co_await std::move(second_try);
}

asio::awaitable<void> replicate_to_peer(SharedReplicationContext context, core::NodeId peer,
                                        SharedBlocks blocks, Cid new_head,
                                        std::optional<Cid> previous_head) {
  PushRequest request{context, context->workspace_id, peer, std::move(blocks), new_head,
                      previous_head};
  auto pushing = push_with_stale_retry(std::move(request));
  auto pushed = co_await std::move(pushing);
  if (!pushed) {
    const std::string peer_id = core::node_id_to_hex(peer);
    const std::string error = pushed.error().to_string();
    ZINQ_WARN(REPLICATION_TARGET, "failed to replicate to peer", field("peer_id", peer_id),
              field("error", error));
    report(context, PeerHeadUpdate{peer, std::nullopt, PeerHeadUpdate::Outcome::Failed, false});
    co_return;
  }
  if (pushed->accepted) {
    report(context, PeerHeadUpdate{peer, new_head, PeerHeadUpdate::Outcome::Accepted, false});
  } else {
    report(context,
           PeerHeadUpdate{peer, pushed->peer_head, PeerHeadUpdate::Outcome::Rejected, false});
  }
}

// ---- catch-up

namespace {

// Blocks named by a walk are queued for its readers this many at a time, and one more reader
// starts once kWalkStretchesPerReader stretches wait for each reader there would then be: a
// quick reader drains its backlog alone and ends (every reader started is a thread woken),
// while slow ones are started up to the bound as their backlog grows.
constexpr std::size_t kWalkReadStretch = 16;
constexpr std::size_t kWalkStretchesPerReader = 4;
// The walk's own commit read takes one place of the bound while it walks.
static_assert(REPLICATION_READS_IN_FLIGHT > 1);

// The content ids a walk has named: open addressing over the ids' leading bytes (they are
// uniform hashes already), at most half full, so that naming costs no allocation per id. A
// slot holds an id's position plus one in its low half and the id's first four bytes in its
// high half: a probe seldom reads an id it does not want, and the table grows without reading
// the ids again, since where a slot goes is drawn from those same bytes. The memory custody
// client keeps its blocks in a table of the same shape; this one is kept here, small and
// insert-only, so that the walk needs nothing more from the block store than its reads.
class NamedCids {
 public:
  // False when `cid` was named before.
  bool insert(const Cid& cid) {
    if (2 * (cids_.size() + 1) > slots_.size()) grow();
    const std::uint64_t tag = tag_of(cid);
    const std::size_t slot = find(cid, tag);
    if (slots_[slot] != 0) return false;
    // A position must fit the slot's low half.
    if (cids_.size() >= kPositionMask) throw std::length_error("catch-up walk: too many blocks");
    cids_.push_back(cid);
    slots_[slot] = tag | cids_.size();
    return true;
  }

 private:
  static constexpr std::uint64_t kPositionMask = 0xFFFF'FFFF;

  static std::uint64_t tag_of(const Cid& cid) {
    std::uint32_t tag;
    std::memcpy(&tag, cid.bytes.data(), sizeof tag);
    return std::uint64_t{tag} << 32;
  }
  static std::size_t home(std::uint64_t tag, std::size_t mask) {
    return static_cast<std::size_t>(tag >> 32) & mask;
  }
  // The slot that holds `cid`, or the empty one where it would go.
  std::size_t find(const Cid& cid, std::uint64_t tag) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(tag, mask);; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return i;
      if ((s & ~kPositionMask) == tag && cids_[(s & kPositionMask) - 1] == cid) return i;
    }
  }
  void grow() {
    const auto old = std::exchange(slots_, std::vector<std::uint64_t>(2 * slots_.size(), 0));
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t s : old) {
      if (s == 0) continue;
      std::size_t i = home(s & ~kPositionMask, mask);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Cid> cids_;
  // 0: empty; else the tag and a position in cids_ plus one.
  std::vector<std::uint64_t> slots_ = std::vector<std::uint64_t>(1024, 0);
};

// One stretch of the blocks a walk names, in the order named, and their reads in stored form.
struct WalkStretch {
  std::vector<Cid> cids;
  // One a block; empty: the reading task itself failed.
  std::vector<std::optional<BlockRead>> reads;
};

// What a walk's readers share with it.
struct WalkQueue {
  std::shared_ptr<ReplicationStore> store;
  std::mutex mutex;
  std::deque<std::shared_ptr<WalkStretch>> waiting;  // guarded by mutex
  std::size_t readers = 0;                           // guarded by mutex: running readers
};

// Gives a reader's place back however it ends, so that the walk may start another. A reader
// that finds nothing waiting gives it back as it looks, so that it is not counted once it has
// decided to end.
struct ReaderPlace {
  std::shared_ptr<WalkQueue> queue;
  bool given_back = false;
  ~ReaderPlace() {
    if (given_back) return;
    std::lock_guard lock(queue->mutex);
    --queue->readers;
  }
};

// Reads stretches one block after another until none waits. A read that throws leaves its
// block unread, as a failed read would, and the reader goes on with the next; a cancelled
// reader stops.
asio::awaitable<void> read_stretches(std::shared_ptr<WalkQueue> queue) {
  ReaderPlace place{queue};
  for (;;) {
    std::shared_ptr<WalkStretch> stretch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->waiting.empty()) {
        --queue->readers;
        place.given_back = true;
        co_return;
      }
      stretch = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    for (std::size_t i = 0; i < stretch->cids.size(); ++i) {
      bool threw = false;
      try {
        auto reading = queue->store->get_raw_block(stretch->cids[i]);
        stretch->reads[i] = co_await std::move(reading);
      } catch (...) {
        threw = true;
      }
      if (!threw) continue;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }
}

// A block a walk named and did not get: the error of its read, or none when the custodian
// does not hold it.
struct UnreadBlock {
  Cid cid;
  std::optional<std::string> error;
};

// The reads of one walk, made while it walks on. A store that answers in place is read by the
// walk itself as each commit names its blocks, straight into the walk's blocks (the shared
// bytes moved, never copied): readers beside it would only contend with it for the store's
// lock. Any other store is read by readers that each have one read in flight:
// while the walk reads its commits, one fewer than REPLICATION_READS_IN_FLIGHT of them, so
// that with the walk's own read the bound holds; once the chain ends, as many as the bound
// allows read what still waits.
class WalkReads {
 public:
  WalkReads(std::shared_ptr<ReplicationStore> store, asio::any_io_executor executor,
            ReplicatedBlocks& blocks, std::vector<UnreadBlock>& unread)
      : queue_(std::make_shared<WalkQueue>()), executor_(std::move(executor)),
        in_place_(store->answers_in_place()), blocks_(blocks), unread_(unread) {
    queue_->store = std::move(store);
  }
  WalkReads(const WalkReads&) = delete;
  WalkReads& operator=(const WalkReads&) = delete;

  // A walk that ends without waiting for its readers (it was cancelled, or something threw)
  // stops them: nothing is left for them to take and each is asked to stop at its next wait.
  ~WalkReads() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->waiting.clear();
    }
    for (auto& task : tasks_) task.abort();
  }

  void name(const Cid& cid) {
    pending_.push_back(cid);
    if (!in_place_ && pending_.size() == kWalkReadStretch) queue_stretch();
  }

  // Reads what was named, or starts a reader when the backlog calls for one.
  asio::awaitable<void> read_named() {
    if (in_place_) {
      if (pending_.empty()) co_return;
      const std::span<const Cid> cids = pending_;
      ReplicationStore::BlockReadSink taking = [this](const Cid& cid, BlockRead& read) {
        take(cid, read);
      };
      auto reading = queue_->store->get_raw_blocks_in_place(cids, std::move(taking));
      co_await std::move(reading);
      pending_.clear();
      co_return;
    }
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->readers >= REPLICATION_READS_IN_FLIGHT - 1 ||
          queue_->waiting.size() < (queue_->readers + 1) * kWalkStretchesPerReader) {
        co_return;
      }
      ++queue_->readers;
    }
    tasks_.push_back(runtime::spawn(executor_, read_stretches(queue_)));
  }

  // Reads what still waits and waits for every reader; every block named is then in the
  // walk's blocks or its unread list, in the order named.
  asio::awaitable<void> finish() {
    if (in_place_) {
      auto reading = read_named();
      co_await std::move(reading);
      co_return;
    }
    if (!pending_.empty()) queue_stretch();
    // The walk reads no more commits: readers are started up to the bound, one a stretch
    // that waits, and drain the queue between them.
    std::size_t starting = 0;
    {
      std::lock_guard lock(queue_->mutex);
      const std::size_t room = REPLICATION_READS_IN_FLIGHT - queue_->readers;
      starting = std::min(queue_->waiting.size(), room);
      queue_->readers += starting;
    }
    for (std::size_t k = 0; k < starting; ++k) {
      tasks_.push_back(runtime::spawn(executor_, read_stretches(queue_)));
    }
    auto waiting = join_readers();
    co_await std::move(waiting);
    std::size_t count = 0;
    for (const auto& stretch : stretches_) count += stretch->cids.size();
    blocks_.reserve(blocks_.size() + count);
    for (const auto& stretch : stretches_) {
      for (std::size_t i = 0; i < stretch->cids.size(); ++i) {
        auto& read = stretch->reads[i];
        if (!read) {
          unread_.push_back(UnreadBlock{stretch->cids[i], "read task failed"});
        } else {
          take(stretch->cids[i], *read);
        }
      }
    }
    stretches_.clear();
  }

  // Stops the reads of a walk that failed: what waits is dropped and the readers are waited
  // for, so that the walk leaves no reads behind it.
  asio::awaitable<void> stop() {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->waiting.clear();
    }
    auto waiting = join_readers();
    co_await std::move(waiting);
  }

 private:
  asio::awaitable<void> join_readers() {
    for (auto& task : tasks_) {
      auto joining = task.join();
      (void)co_await std::move(joining);
    }
    tasks_.clear();
  }

  void take(const Cid& cid, BlockRead& read) {
    if (!read) {
      unread_.push_back(UnreadBlock{cid, read.error().to_string()});
    } else if (!*read || !**read) {
      unread_.push_back(UnreadBlock{cid, std::nullopt});
    } else {
      blocks_.push_back(ReplicatedBlock{cid.bytes, std::move(**read)});
    }
  }

  void queue_stretch() {
    auto stretch = std::make_shared<WalkStretch>();
    stretch->cids = std::exchange(pending_, {});
    stretch->reads.resize(stretch->cids.size());
    pending_.reserve(kWalkReadStretch);
    stretches_.push_back(stretch);
    std::lock_guard lock(queue_->mutex);
    queue_->waiting.push_back(std::move(stretch));
  }

  std::shared_ptr<WalkQueue> queue_;
  asio::any_io_executor executor_;
  bool in_place_ = false;
  std::vector<Cid> pending_;  // named since the last stretch was queued
  std::vector<std::shared_ptr<WalkStretch>> stretches_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  ReplicatedBlocks& blocks_;
  std::vector<UnreadBlock>& unread_;
};

// The id's first eight bytes as a big-endian number, which orders as the bytes do.
std::uint64_t leading_bytes(const protocol::Cid& cid) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = key << 8 | cid[i];
  return key;
}

// Ascending id order. Ids are uniform hashes, so spreading the blocks over about as many
// buckets as there are blocks by their leading bits leaves a bucket one block or a few to
// sort, and each block is moved once.
void sort_by_id(ReplicatedBlocks& blocks) {
  const std::size_t n = blocks.size();
  if (n < 2) return;
  const int bits = std::clamp(static_cast<int>(std::bit_width(n)), 1, 16);
  const int shift = 64 - bits;
  std::vector<std::uint64_t> keys(n);
  std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = leading_bytes(blocks[i].cid);
    ++starts[(keys[i] >> shift) + 1];
  }
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    order[next[keys[i] >> shift]++] = static_cast<std::uint32_t>(i);
  }
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return blocks[a].cid < blocks[b].cid;
  };
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    if (starts[b + 1] - starts[b] > 1) {
      std::sort(order.begin() + starts[b], order.begin() + starts[b + 1], before);
    }
  }
  ReplicatedBlocks sorted;
  sorted.reserve(n);
  for (const std::uint32_t i : order) sorted.push_back(std::move(blocks[i]));
  blocks = std::move(sorted);
}

}  // namespace

asio::awaitable<std::expected<ReplicatedBlocks, core::SystemError>>
collect_catch_up_shared_blocks(std::shared_ptr<ReplicationStore> store, Cid head,
                               std::optional<Cid> since) {
  // Commits never change once stored, so the walk needs no lock: the caller read `head` under
  // the context's read lock and let it go. Each commit names its parent only once it is read,
  // so the chain is read one commit after another; the blocks it names are read beside it.
  const bool plain = store->stores_plain();
  auto here = co_await asio::this_coro::executor;
  ReplicatedBlocks blocks;
  std::vector<UnreadBlock> unread;
  WalkReads reads(store, detail::shared_executor(here), blocks, unread);
  NamedCids named;
  std::optional<core::SystemError> failure;
  std::optional<Cid> current = head;
  while (current && current != since) {
    const Cid visiting = *current;
    auto reading = store->get_block(visiting);
    auto block = co_await std::move(reading);
    if (!block) {
      failure = std::move(block.error());
      break;
    }
    if (!*block || !**block) {
      failure = core::SystemError(
          core::StorageError::BlockNotFound{blockstore::cid_hex(visiting)});
      break;
    }
    auto commit = storage::read_commit_json(***block);
    if (!commit) {
      failure = core::SystemError(
          core::StorageError::Read{"commit deserialization: " + commit.error().message});
      break;
    }
    for (const auto& changed : commit->changed_blocks) {
      if (named.insert(changed.second)) reads.name(changed.second);
    }
    if (named.insert(visiting)) {
      // Read as it is stored, unless the plain read just made is that already.
      if (plain) {
        blocks.push_back(ReplicatedBlock{visiting.bytes, std::move(**block)});
      } else {
        reads.name(visiting);
      }
    }
    auto starting = reads.read_named();
    co_await std::move(starting);
    current = commit->parent;
  }
  if (failure) {
    auto stopping = reads.stop();
    co_await std::move(stopping);
    co_return std::unexpected(std::move(*failure));
  }
  auto finishing = reads.finish();
  co_await std::move(finishing);
  for (const UnreadBlock& block : unread) {
    const std::string hex = blockstore::cid_hex(block.cid);
    if (block.error) {
      ZINQ_WARN(REPLICATION_TARGET, "block read error for catch-up", field("cid", hex),
                field("error", *block.error));
    } else {
      ZINQ_WARN(REPLICATION_TARGET, "block not found for catch-up", field("cid", hex));
    }
  }
  sort_by_id(blocks);
  co_return blocks;
}

asio::awaitable<std::expected<std::vector<protocol::BlockEntry>, core::SystemError>>
collect_catch_up_blocks(std::shared_ptr<ReplicationStore> store, Cid head,
                        std::optional<Cid> since) {
  auto collecting = collect_catch_up_shared_blocks(std::move(store), head, since);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  std::vector<protocol::BlockEntry> entries;
  entries.reserve(collected->size());
  for (const auto& block : *collected) {
    entries.push_back(protocol::BlockEntry{block.cid, *block.data});
  }
  co_return entries;
}

asio::awaitable<void> catch_up_peer(SharedReplicationContext context, core::NodeId peer,
                                    Cid local_head, std::optional<Cid> known_head) {
  const std::string peer_id = core::node_id_to_hex(peer);
  if (known_head == local_head) {
    report(context, PeerHeadUpdate{peer, local_head, PeerHeadUpdate::Outcome::Accepted, true});
    co_return;
  }
  auto collecting = collect_catch_up_shared_blocks(context->store, local_head, known_head);
  auto collected = co_await std::move(collecting);
  if (!collected) {
    const std::string error = collected.error().to_string();
    ZINQ_WARN(REPLICATION_TARGET, "catch-up block collection failed", field("peer_id", peer_id),
              field("error", error));
    report(context, PeerHeadUpdate{peer, std::nullopt, PeerHeadUpdate::Outcome::Failed, true});
    co_return;
  }
  auto blocks = std::make_shared<const ReplicatedBlocks>(std::move(*collected));
  PushRequest request{context, context->workspace_id, peer, std::move(blocks), local_head,
                      known_head};
  auto pushing = push_with_stale_retry(std::move(request));
  auto pushed = co_await std::move(pushing);
  if (!pushed) {
    const std::string error = pushed.error().to_string();
    ZINQ_WARN(REPLICATION_TARGET, "catch-up push failed", field("peer_id", peer_id),
              field("error", error));
    report(context, PeerHeadUpdate{peer, std::nullopt, PeerHeadUpdate::Outcome::Failed, true});
    co_return;
  }
  if (pushed->accepted) {
    const std::string head = blockstore::cid_hex(local_head);
    ZINQ_INFO(REPLICATION_TARGET, "catch-up push accepted", field("peer_id", peer_id),
              field("head", head));
    report(context, PeerHeadUpdate{peer, local_head, PeerHeadUpdate::Outcome::Accepted, true});
  } else {
    ZINQ_WARN(REPLICATION_TARGET, "catch-up push rejected, peer head updated",
              field("peer_id", peer_id));
    report(context,
           PeerHeadUpdate{peer, pushed->peer_head, PeerHeadUpdate::Outcome::Rejected, true});
  }
}

// ---- the service

namespace {

struct CommitArrived {
  storage::CommitNotice notice;
};
struct CommitsLagged {
  std::uint64_t missed = 0;
};
struct CommitsClosed {};
struct PeerItem {
  node_catalog::PeerEventItem item;
};
using ServiceEvent = std::variant<CommitArrived, CommitsLagged, CommitsClosed, PeerItem,
                                  PeerHeadUpdate>;
using EventSender = runtime::Sender<ServiceEvent>;

// The service's sources feed one channel, read by the service alone: no wait is ever
// cancelled, so nothing received is lost, and the channel's order is a fair order.
inline constexpr std::size_t kServiceQueue = 256;

asio::awaitable<void> forward_commits(storage::NoticeReceiver<storage::CommitNotice> notices,
                                      EventSender events) {
  for (;;) {
    auto receiving = notices.recv();
    auto got = co_await std::move(receiving);
    bool closed = false;
    ServiceEvent event = CommitsClosed{};
    if (got) {
      event = CommitArrived{std::move(*got)};
    } else if (got.error().kind == runtime::BroadcastRecvError::Kind::Lagged) {
      event = CommitsLagged{got.error().missed};
    } else {
      closed = true;
    }
    auto sending = events.send(std::move(event));
    auto sent = co_await std::move(sending);
    if (!sent || closed) co_return;
  }
}

asio::awaitable<void> forward_peers(node_catalog::PeerEventReceiver peers, EventSender events) {
  for (;;) {
    auto receiving = peers.recv();
    auto item = co_await std::move(receiving);
    const bool closed = item.kind == node_catalog::PeerEventItem::Kind::Closed;
    auto sending = events.send(PeerItem{std::move(item)});
    auto sent = co_await std::move(sending);
    if (!sent || closed) co_return;
  }
}

// Aborts the forwarding tasks when the service ends, aborted or not.
struct TaskGuard {
  std::vector<runtime::JoinHandle<void>> tasks;
  ~TaskGuard() {
    for (auto& task : tasks) task.abort();
  }
};

struct PeerState {
  std::optional<Cid> head;
  bool busy = false;   // a push or catch-up is in flight
  bool dirty = false;  // commits arrived while it was
};

class Service {
 public:
  Service(ReplicationServiceConfig config, SharedReplicationContext context,
          asio::any_io_executor executor)
      : config_(std::move(config)), context_(std::move(context)),
        executor_(std::move(executor)) {}

  // False once the service ends.
  asio::awaitable<bool> handle(ServiceEvent event) {
    if (auto* commit = std::get_if<CommitArrived>(&event)) {
      auto handling = on_commit(std::move(commit->notice));
      co_await std::move(handling);
    } else if (auto* lag = std::get_if<CommitsLagged>(&event)) {
      const auto skipped = lag->missed;
      ZINQ_WARN(REPLICATION_TARGET, "replication lagged, triggering catch-up to all peers",
                field("skipped", skipped));
      auto handling = on_lag();
      co_await std::move(handling);
    } else if (std::holds_alternative<CommitsClosed>(event)) {
      ZINQ_INFO(REPLICATION_TARGET, "commit channel closed, replication stopping");
      co_return false;
    } else if (auto* update = std::get_if<PeerHeadUpdate>(&event)) {
      auto handling = on_result(std::move(*update));
      co_await std::move(handling);
    } else {
      co_return on_peer_event(std::get<PeerItem>(event).item);
    }
    co_return true;
  }

 private:
  using Kind = node_catalog::PeerEventItem::Kind;

  bool on_peer_event(const node_catalog::PeerEventItem& item) {
    switch (item.kind) {
      case Kind::Upserted: {
        if (!item.node_id || *item.node_id == context_->endpoint.node_id()) return true;
        if (!peers_.insert(*item.node_id).second) return true;
        state_.try_emplace(*item.node_id);
        const std::string peer_id = core::node_id_to_hex(*item.node_id);
        ZINQ_INFO(REPLICATION_TARGET, "peer discovered for replication",
                  field("peer_id", peer_id));
        return true;
      }
      case Kind::Evicted: {
        if (!item.node_id || peers_.erase(*item.node_id) == 0) return true;
        state_[*item.node_id].dirty = false;
        // The cache's locks are awaited in a task of their own, so that the loop goes on.
        auto connections = context_->connections;
        const core::NodeId peer = *item.node_id;
        runtime::spawn_detached(executor_, evict_connection(std::move(connections), peer));
        return true;
      }
      case Kind::Lagged: {
        const auto skipped = item.missed;
        ZINQ_WARN(REPLICATION_TARGET, "peer event receiver lagged, some events dropped",
                  field("skipped", skipped));
        return true;
      }
      case Kind::Closed:
        ZINQ_INFO(REPLICATION_TARGET, "peer discovery channel closed, replication stopping");
        return false;
    }
    return true;
  }

  static asio::awaitable<void> evict_connection(std::shared_ptr<PeerConnectionCache> cache,
                                                core::NodeId peer) {
    auto evicting = cache->evict(peer);
    (void)co_await std::move(evicting);
    const std::string peer_id = core::node_id_to_hex(peer);
    ZINQ_INFO(REPLICATION_TARGET, "peer lost \u2014 evicted cached replication connection",
              field("peer_id", peer_id));
  }

  // The known peers that host the workspace.
  asio::awaitable<std::vector<core::NodeId>> hosting_peers() {
    std::vector<core::NodeId> out;
    if (peers_.empty() || !config_.hosts_of) co_return out;
    auto asking = config_.hosts_of(context_->workspace_id);
    auto hosts = co_await std::move(asking);
    std::sort(hosts.begin(), hosts.end());
    for (const auto& peer : hosts) {
      if (peers_.contains(peer) && (out.empty() || out.back() != peer)) out.push_back(peer);
    }
    co_return out;
  }

  asio::awaitable<void> on_commit(storage::CommitNotice notice) {
    auto finding = hosting_peers();
    auto targets = co_await std::move(finding);
    if (targets.empty()) co_return;
    auto reading = read_raw_blocks(context_->store, notice.blocks);
    auto reads = co_await std::move(reading);
    auto blocks = std::make_shared<ReplicatedBlocks>();
    for (std::size_t i = 0; i < notice.blocks.size(); ++i) {
      const std::string cid = blockstore::cid_hex(notice.blocks[i]);
      const auto& read = reads[i];
      if (!read || !*read) {
        const std::string error = read ? read->error().to_string() : "read task failed";
        ZINQ_WARN(REPLICATION_TARGET, "failed to read block for replication", field("cid", cid),
                  field("error", error));
      } else if (!**read || !***read) {
        ZINQ_WARN(REPLICATION_TARGET, "block not found for replication", field("cid", cid));
      } else {
        blocks->push_back(ReplicatedBlock{notice.blocks[i].bytes, ***read});
      }
    }
    if (blocks->empty()) co_return;
    SharedBlocks shared = std::move(blocks);
    for (const auto& peer : targets) {
      auto& state = state_[peer];
      if (state.busy) {
        state.dirty = true;
        continue;
      }
      state.busy = true;
      runtime::spawn_detached(executor_, replicate_to_peer(context_, peer, shared,
                                                           notice.commit, notice.parent));
    }
  }

  asio::awaitable<void> on_lag() {
    auto reading = context_->store->head();
    auto head = co_await std::move(reading);
    if (!head) co_return;
    auto finding = hosting_peers();
    auto targets = co_await std::move(finding);
    for (const auto& peer : targets) {
      auto& state = state_[peer];
      if (state.busy) {
        state.dirty = true;
        continue;
      }
      start_catch_up(peer, *head);
    }
  }

  asio::awaitable<void> on_result(PeerHeadUpdate update) {
    auto& state = state_[update.peer];
    state.busy = false;
    if (update.outcome != PeerHeadUpdate::Outcome::Failed) state.head = update.head;
    // A rejected commit push starts a catch-up; a rejected catch-up does not start another
    // (the peer holds a head off this chain), unless commits arrived meanwhile.
    const bool rejected_push =
        update.outcome == PeerHeadUpdate::Outcome::Rejected && !update.catch_up;
    if (!peers_.contains(update.peer) || (!rejected_push && !state.dirty)) {
      state.dirty = false;
      co_return;
    }
    auto reading = context_->store->head();
    auto head = co_await std::move(reading);
    state.dirty = false;
    if (!head) co_return;
    start_catch_up(update.peer, *head);
  }

  void start_catch_up(const core::NodeId& peer, const Cid& head) {
    auto& state = state_[peer];
    state.busy = true;
    state.dirty = false;
    runtime::spawn_detached(executor_, catch_up_peer(context_, peer, head, state.head));
  }

  ReplicationServiceConfig config_;
  SharedReplicationContext context_;
  asio::any_io_executor executor_;
  std::unordered_set<core::NodeId> peers_;
  std::unordered_map<core::NodeId, PeerState> state_;
};

}  // namespace

asio::awaitable<void> run_replication_service(ReplicationServiceConfig config) {
  if (!config.active_workspace || !config.store || !config.endpoint || !config.node_catalog) {
    ZINQ_DEBUG(REPLICATION_TARGET, "replication service idle: no active workspace configured");
    co_return;
  }
  auto here = co_await asio::this_coro::executor;
  const auto executor = detail::shared_executor(here);
  auto subscribing = config.store->subscribe();
  auto notices = co_await std::move(subscribing);
  auto peer_events = config.node_catalog->subscribe_peer_events();
  auto [events, inbox] = runtime::make_channel<ServiceEvent>(kServiceQueue);

  auto context = std::make_shared<ReplicationContext>(ReplicationContext{
      *config.active_workspace, *config.endpoint, config.store,
      std::make_shared<PeerConnectionCache>(), config.restart, config.endpoint_corrupted, {}});
  // Tasks report without waiting; a full queue hands the report to a task that waits for
  // room, and a report after the service ended is dropped.
  context->report = [events, executor](PeerHeadUpdate update) {
    ServiceEvent event = std::move(update);
    if (events.try_send(std::move(event))) return;
    runtime::spawn_detached(executor, [](EventSender tx, ServiceEvent e) -> asio::awaitable<void> {
      auto sending = tx.send(std::move(e));
      (void)co_await std::move(sending);
    }(events, std::move(event)));
  };

  TaskGuard forwarders;
  forwarders.tasks.push_back(
      runtime::spawn(executor, forward_commits(std::move(notices), events)));
  forwarders.tasks.push_back(
      runtime::spawn(executor, forward_peers(std::move(peer_events), events)));

  Service service(std::move(config), context, executor);
  for (;;) {
    auto receiving = inbox.recv();
    auto event = co_await std::move(receiving);
    if (!event) break;
    auto handling = service.handle(std::move(*event));
    if (!co_await std::move(handling)) break;
  }
  // Reports of tasks still running find the queue closed once `inbox` goes, and are dropped.
}

runtime::JoinHandle<void> start_replication_service(asio::any_io_executor executor,
                                                    ReplicationServiceConfig config) {
  return runtime::spawn(executor, run_replication_service(std::move(config)));
}

}  // namespace zinq::network
