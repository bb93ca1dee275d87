// Branch replication's pushing side over the real endpoint on 127.0.0.1, against scripted
// receivers that speak BlockPush / BranchUpdate / BranchAck: how blocks are cut into frames,
// the one retry on a fresh connection, rejections, replies of another type, a corrupted
// endpoint; the catch-up walk over a real commit chain in a storage context; and the service
// with hosting and non-hosting peers, one of them offline for three commits.

#include "zinq/network/replication.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net_test_support.hpp"
#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/core/error/storage_error.hpp"
#include "zinq/endpoint/address_book.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/node_catalog/commands.hpp"
#include "zinq/node_catalog/start.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/storage/commit_record.hpp"
#include "zinq/telemetry/capture.hpp"

namespace zinq::network {
namespace replication_test {
namespace {

using namespace testing;
using blockstore::Cid;
using protocol::MessageType;

constexpr std::size_t MiB = std::size_t{1} << 20;

std::size_t count(const telemetry::LogCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message ? 1 : 0;
  return n;
}

core::WorkspaceId workspace() {
  static const core::WorkspaceId id =
      core::WorkspaceId::of(core::WorkspaceKind::Workspace, core::uuid_v4());
  return id;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u + salt * 7919u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A receiver of "zinq/branch-replication/1" that keeps what it is sent: a head, the blocks,
// and per stream the frames in order. It takes an update when its `previous_head` is the head
// it holds and every block named so far is present and passes its id check.
class Receiver final : public endpoint::ProtocolHandler {
 public:
  enum class Mode { Normal, Offline, Reject, WrongReply };
  struct Frame {
    MessageType type;
    std::size_t blocks = 0;
    std::size_t block_bytes = 0;
  };

  asio::awaitable<void> accept(endpoint::Connection connection) override {
    {
      std::lock_guard lock(mu_);
      ++connections_;
      if (mode_ == Mode::Offline) {
        connection.close(1, "offline");
        cv_.notify_all();
        co_return;
      }
    }
    for (;;) {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      auto serving = serve(std::move(*stream));
      co_await std::move(serving);
    }
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // Waits (at most a minute, against a hang) until `done` holds.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), done);
  }
  std::optional<Cid> head() {
    std::lock_guard lock(mu_);
    return head_;
  }
  std::map<Cid, std::vector<std::uint8_t>> blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  std::vector<std::vector<Frame>> streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  bool all_ids_matched() {
    std::lock_guard lock(mu_);
    return ids_ok_;
  }
  std::vector<protocol::BranchUpdate> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  asio::awaitable<void> serve(endpoint::BiStream stream) {
    std::vector<Frame> frames;
    std::vector<protocol::BlockEntry> received;
    for (;;) {
      auto reading = endpoint::read_frame(stream.recv);
      auto frame = co_await std::move(reading);
      if (!frame) co_return;
      if (frame->type == MessageType::BlockPush) {
        auto push = protocol::decode_block_push(frame->payload);
        if (!push) co_return;
        std::size_t bytes = 0;
        for (auto& b : push->blocks) bytes += b.data.size();
        frames.push_back({frame->type, push->blocks.size(), bytes});
        for (auto& b : push->blocks) received.push_back(std::move(b));
        continue;
      }
      frames.push_back({frame->type, 0, 0});
      auto update = protocol::decode_branch_update(frame->payload);
      if (!update) co_return;
      protocol::BranchAck ack;
      ack.commit_cid = update->new_head;
      Mode mode;
      {
        std::lock_guard lock(mu_);
        mode = mode_;
        updates_.push_back(*update);
        bool ids_ok = true;
        for (const auto& b : received) ids_ok = ids_ok && protocol::block_entry_cid_matches(b);
        ids_ok_ = ids_ok_ && ids_ok;
        std::optional<protocol::Cid> held;
        if (head_) held = head_->bytes;
        const bool fast_forward = update->previous_head == held;
        if (mode == Mode::Normal && fast_forward && ids_ok) {
          for (auto& b : received) blocks_[Cid{b.cid}] = b.data;
          head_ = Cid{update->new_head};
          ack.accepted = true;
        } else {
          ack.accepted = false;
          ack.reason = mode == Mode::Reject ? std::optional<std::string>()
                                            : std::optional<std::string>("not a fast-forward");
          ack.peer_head = held;
        }
        streams_.push_back(frames);
      }
      const MessageType reply =
          mode == Mode::WrongReply ? MessageType::BranchUpdate : MessageType::BranchAck;
      auto writing = endpoint::write_frame(stream.send, reply, ack);
      (void)co_await std::move(writing);
      auto finishing = stream.send.finish();
      (void)co_await std::move(finishing);
      cv_.notify_all();
      co_return;
    }
  }

  // Recursive: the predicates given to wait() read through the locking accessors.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  Mode mode_ = Mode::Normal;                    // guarded by mu_
  std::optional<Cid> head_;                     // guarded by mu_
  std::map<Cid, std::vector<std::uint8_t>> blocks_;  // guarded by mu_
  std::vector<std::vector<Frame>> streams_;     // guarded by mu_
  std::vector<protocol::BranchUpdate> updates_;  // guarded by mu_
  int connections_ = 0;                         // guarded by mu_
  bool ids_ok_ = true;                          // guarded by mu_
};

// A storage context over an in-memory custodian, with a commit chain built by hand.
struct Workspace {
  Workspace()
      : client(std::make_shared<blockstore::MemoryCustodyClient>()), store(client),
        owner(std::make_shared<Owner>(store)) {
    replication = storage_context_replication_store(
        StorageContextRef{owner, &owner->lock, &owner->context});
  }

  struct Owner {
    explicit Owner(blockstore::BlockStore s)
        : context(storage::new_storage_context(s, hamt::Hamt(s), storage::Dictionary{})) {}
    runtime::AsyncRwLock lock;
    storage::StorageContext context;
  };

  Cid put(const std::vector<std::uint8_t>& bytes) {
    return rt->block_on(store.put(bytes)).value().value();
  }
  // Stores the data blocks and a commit over the current head naming them, moves the head
  // and sends the commit notice. `shared` are blocks already stored, named again.
  Cid commit(const std::vector<std::vector<std::uint8_t>>& data,
             const std::vector<Cid>& shared = {}) {
    storage::Commit record;
    record.parent = owner->context.head;
    record.timestamp = "42s";
    record.message = "commit " + std::to_string(++count);
    std::vector<Cid> named = shared;
    for (const auto& d : data) named.push_back(put(d));
    record.root.page_table = named.empty() ? Cid{} : named.front();
    for (const auto& c : named) record.changed_blocks.emplace_back(std::nullopt, c);
    const Cid id = put(storage::write_commit_json(record).value());
    named.push_back(id);
    storage::CommitNotice notice{named, id, owner->context.head};
    owner->context.head = id;
    owner->context.commit_events.send(std::move(notice));
    commits.push_back(id);
    return id;
  }
  std::vector<std::uint8_t> raw(const Cid& cid) {
    auto got = rt->block_on(store.get(cid)).value().value();
    return got ? **got : std::vector<std::uint8_t>{};
  }

  runtime::Runtime* rt = nullptr;
  std::shared_ptr<blockstore::MemoryCustodyClient> client;
  blockstore::BlockStore store;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<ReplicationStore> replication;
  std::vector<Cid> commits;
  int count = 0;
};

class ReplicationTest : public ::testing::Test {
 protected:
  ReplicationTest()
      : sender(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()) {
    ws.rt = &rt;
  }
  ~ReplicationTest() override {
    for (auto& peer : peers) (void)rt.block_on(peer.endpoint.shutdown());
    (void)rt.block_on(sender.shutdown());
  }

  struct Peer {
    endpoint::Endpoint endpoint;
    std::shared_ptr<Receiver> receiver;
    core::NodeId id() const { return endpoint.node_id(); }
  };
  Peer& add_peer() {
    Peer peer{endpoint::Endpoint::bind(rt.executor(), loopback_options()).value(),
              std::make_shared<Receiver>()};
    peer.endpoint.register_handler(std::string(BRANCH_REPLICATION_ALPN), peer.receiver);
    sender.address_book().add(dial_addr(peer.endpoint));
    peers.push_back(std::move(peer));
    return peers.back();
  }

  SharedReplicationContext context(EndpointCorrupted corrupted = {}) {
    auto ctx = std::make_shared<ReplicationContext>(ReplicationContext{
        workspace(), sender, ws.replication, std::make_shared<PeerConnectionCache>(), restart,
        std::move(corrupted), {}});
    return ctx;
  }
  PushResult push(const SharedReplicationContext& ctx, const Peer& peer,
                  ReplicatedBlocks blocks) {
    PushRequest request{ctx, workspace(), peer.id(),
                        std::make_shared<const ReplicatedBlocks>(std::move(blocks)), Cid{{7}},
                        std::nullopt};
    return rt.block_on(push_with_stale_retry(std::move(request))).value();
  }

  runtime::Runtime rt{2};
  endpoint::Endpoint sender;
  std::deque<Peer> peers;
  Workspace ws;
  RestartSignal restart;
};

ReplicatedBlocks blocks_of(std::initializer_list<std::size_t> sizes) {
  ReplicatedBlocks out;
  std::uint8_t salt = 0;
  for (auto size : sizes) {
    auto data = random_bytes(size, ++salt);
    const Cid id = blockstore::cid_of(data);
    out.push_back(ReplicatedBlock{id.bytes, blockstore::share_bytes(std::move(data))});
  }
  return out;
}

TEST(BlockPushFrame, WrittenInChunksAsTheRecordCodecWritesIt) {
  // Block sizes on both sides of each CBOR head width.
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"empty and tiny", {0, 1, 23}},
      {"one-byte heads", {24, 255}},
      {"two-byte heads", {256, 65'535}},
      {"four-byte heads", {65'536, 3 * MiB}},
      {"twenty-four blocks", std::vector<std::size_t>(24, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicatedBlocks blocks;
    protocol::BlockPush record;
    std::uint8_t salt = 0;
    for (auto size : c.sizes) {
      auto data = random_bytes(size, ++salt);
      const Cid id = blockstore::cid_of(data);
      record.blocks.push_back(protocol::BlockEntry{id.bytes, data});
      blocks.push_back(ReplicatedBlock{id.bytes, blockstore::share_bytes(std::move(data))});
    }
    // Two blocks more on either side, which the frame leaves out.
    ReplicatedBlocks around = blocks_of({5, 7});
    around.insert(around.begin() + 1, blocks.begin(), blocks.end());
    const auto frame = block_push_frame(around, 1, 1 + blocks.size()).value();
    std::vector<std::uint8_t> joined;
    for (const auto chunk : frame.chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(joined, protocol::encode_frame(MessageType::BlockPush, record).value());
    // Each block's bytes are written from the block itself, not from a copy.
    for (const auto& b : blocks) {
      if (b.size() == 0) continue;
      EXPECT_TRUE(std::any_of(frame.chunks.begin(), frame.chunks.end(), [&b](auto chunk) {
        return chunk.data() == b.data->data() && chunk.size() == b.size();
      }));
    }
    // The same frame of the record itself (a pull's chunk), its blocks also not copied.
    const auto of_record = block_push_frame(record).value();
    std::vector<std::uint8_t> record_joined;
    for (const auto chunk : of_record.chunks) {
      record_joined.insert(record_joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(record_joined, joined);
    EXPECT_EQ(of_record.frame_bytes, joined.size());
    for (const auto& b : record.blocks) {
      if (b.data.empty()) continue;
      EXPECT_TRUE(std::any_of(of_record.chunks.begin(), of_record.chunks.end(),
                              [&b](auto chunk) { return chunk.data() == b.data.data(); }));
    }
  }
}

struct ReadUntilEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  std::size_t bytes = 0;   // guarded by mu
  std::string end;         // guarded by mu: how the stream ended
};

asio::awaitable<void> read_until_end(std::shared_ptr<ReadUntilEnd> out, endpoint::BiStream stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t bytes = 0;
  std::string end = "finished";
  for (;;) {
    auto reading = stream.recv.read_some(buffer);
    auto read = co_await std::move(reading);
    if (!read) {
      end = read.error().text;
      break;
    }
    if (*read == 0) break;
    bytes += *read;
  }
  std::lock_guard lock(out->mu);
  out->bytes = bytes;
  out->end = end;
  out->done = true;
  out->cv.notify_all();
}

// A frame whose bytes disagree with the length its head announces would shift every later
// frame for the peer: the writer resets the stream rather than send a byte past that end, or
// end a frame short of it.
TEST(BlockPushFrame, BytesThatDisagreeWithTheAnnouncedLengthResetTheStream) {
  struct Case {
    const char* name;
    std::int64_t announced_shift;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a byte past the end", -1, "passes its announced"},
      {"a byte short of it", +1, "announced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt{2};
    LoopbackPair net{rt};
    auto seen = std::make_shared<ReadUntilEnd>();
    auto script = [seen](endpoint::BiStream stream) {
      return read_until_end(seen, std::move(stream));
    };
    net.server.register_handler("zinq-test/frame", std::make_shared<ScriptHandler>(script));
    auto conn = rt.block_on(net.dial("zinq-test/frame")).value();
    auto opened = rt.block_on(conn.open_bi()).value();
    ASSERT_TRUE(opened.has_value());
    auto& stream = *opened;
    // Small heads gathered, one block written from where it lies, then the last gathered piece.
    const ReplicatedBlocks blocks = blocks_of({100, 20'000, 300});
    auto frame = block_push_frame(blocks, 0, blocks.size()).value();
    const std::uint64_t true_bytes = frame.frame_bytes;
    frame.frame_bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(true_bytes) +
                                                   c.announced_shift);
    std::vector<std::uint8_t> gather;
    auto sent = rt.block_on(send_block_push_frame(stream.send, frame, gather)).value();
    ASSERT_FALSE(sent.has_value());
    EXPECT_NE(sent.error().to_string().find(c.error), std::string::npos)
        << sent.error().to_string();
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen->done; }));
    EXPECT_EQ(seen->end, "stream reset by peer: error " + std::to_string(BLOCK_PUSH_FRAME_FAILED));
    EXPECT_LE(seen->bytes, std::min(true_bytes, frame.frame_bytes));
  }
}

TEST_F(ReplicationTest, BlocksAreCutIntoFramesOfAtMostTwelveMebibytes) {
  auto& peer = add_peer();
  auto ctx = context();
  struct Case {
    const char* name;
    ReplicatedBlocks blocks;
    std::vector<std::size_t> frame_blocks;
    std::vector<std::size_t> frame_bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"three of 5 MiB", blocks_of({5 * MiB, 5 * MiB, 5 * MiB}), {2, 1},
                   {10 * MiB, 5 * MiB}});
  cases.push_back({"exactly 12 MiB", blocks_of({7 * MiB, 5 * MiB}), {2}, {12 * MiB}});
  cases.push_back({"13 MiB between two of 1 MiB", blocks_of({1 * MiB, 13 * MiB, 1 * MiB}),
                   {1, 1, 1}, {1 * MiB, 13 * MiB, 1 * MiB}});
  cases.push_back({"none", {}, {0}, {0}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto result = push(ctx, peer, cases[i].blocks);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    // Each push moves the receiver on from the head it had: only the first is a fast-forward,
    // the rest are answered with a rejection; either way the frames are what counts here.
    auto streams = peer.receiver->streams();
    ASSERT_EQ(streams.size(), i + 1);
    const auto& frames = streams.back();
    ASSERT_EQ(frames.size(), cases[i].frame_blocks.size() + 1);
    for (std::size_t f = 0; f < cases[i].frame_blocks.size(); ++f) {
      EXPECT_EQ(frames[f].type, MessageType::BlockPush);
      EXPECT_EQ(frames[f].blocks, cases[i].frame_blocks[f]);
      EXPECT_EQ(frames[f].block_bytes, cases[i].frame_bytes[f]);
    }
    EXPECT_EQ(frames.back().type, MessageType::BranchUpdate);
  }
  auto updates = peer.receiver->updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().branch, "main");
  EXPECT_EQ(updates.front().workspace_id, workspace());
  EXPECT_TRUE(peer.receiver->all_ids_matched());
  // One connection served every push.
  EXPECT_EQ(peer.receiver->connections(), 1);
}

TEST_F(ReplicationTest, StaleConnectionIsRetriedOnceOnAFreshOne) {
  auto& peer = add_peer();
  auto ctx = context();
  ASSERT_TRUE(push(ctx, peer, blocks_of({100}))->accepted);
  auto cached = rt.block_on(ctx->connections->cached(peer.id())).value();
  ASSERT_TRUE(cached.has_value());
  cached->close(0, "stale");
  telemetry::LogCapture capture("debug");
  // The receiver holds the first push's head now, so a push from none is rejected: an
  // outcome, reached on the second connection.
  auto result = push(ctx, peer, blocks_of({100}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->accepted);
  EXPECT_EQ(result->peer_head, Cid{{7}});
  EXPECT_EQ(peer.receiver->connections(), 2);
  EXPECT_EQ(count(capture, "evicted stale connection, retrying"), 1u);
}

TEST_F(ReplicationTest, BothAttemptsFailingGiveTheSecondError) {
  auto& peer = add_peer();
  auto ctx = context();
  ASSERT_TRUE(push(ctx, peer, blocks_of({10}))->accepted);
  auto cached = rt.block_on(ctx->connections->cached(peer.id())).value();
  cached->close(0, "stale");
  // The fresh connection's reply comes as a frame of another type, whose payload would read
  // as an acknowledgement: refused.
  peer.receiver->set_mode(Receiver::Mode::WrongReply);
  PushRequest request{ctx, workspace(), peer.id(), std::make_shared<const ReplicatedBlocks>(),
                      Cid{{8}}, Cid{{7}}};
  auto result = rt.block_on(push_with_stale_retry(std::move(request))).value();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "protocol error: expected BranchAck, got BranchUpdate");
  EXPECT_EQ(peer.receiver->connections(), 2);
}

TEST_F(ReplicationTest, RejectionIsAnOutcomeAndNotRetried) {
  auto& peer = add_peer();
  auto ctx = context();
  peer.receiver->set_mode(Receiver::Mode::Reject);
  telemetry::LogCapture capture("warn");
  auto result = push(ctx, peer, blocks_of({10}));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->accepted);
  EXPECT_EQ(result->peer_head, std::nullopt);
  EXPECT_EQ(peer.receiver->streams().size(), 1u);
  auto events = capture.events();
  auto it = std::find_if(events.begin(), events.end(),
                         [](const auto& e) { return e.message == "peer rejected commit"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->text("reason"), "unknown");
}

TEST_F(ReplicationTest, CorruptedEndpointRaisesTheRestartSignal) {
  // A peer with no known address: the connect fails; the predicate calls it corruption.
  const core::NodeId stranger =
      endpoint::Endpoint::bind(rt.executor(), loopback_options()).value().node_id();
  int asked = 0;
  auto ctx = context([&](const endpoint::ConnectionError&) { return ++asked > 0; });
  telemetry::LogCapture capture("error");
  PushRequest request{ctx, workspace(), stranger, std::make_shared<const ReplicatedBlocks>(),
                      Cid{{1}}, std::nullopt};
  auto result = rt.block_on(push_with_stale_retry(std::move(request))).value();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with(
      "peer connection error: failed to connect to peer " + core::node_id_to_hex(stranger)))
      << result.error().to_string();
  EXPECT_EQ(asked, 2);  // the retry connects again
  EXPECT_TRUE(restart.raised());
  EXPECT_EQ(capture.events().size(), 2u);
}

// ---- catch-up

// The same store read as a custodian that seals its blocks is read: the stored form apart
// from the plain one, so that a walk reads each commit block both ways.
class RawReads final : public ReplicationStore {
 public:
  explicit RawReads(std::shared_ptr<ReplicationStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<storage::NoticeReceiver<storage::CommitNotice>> subscribe() override {
    return inner_->subscribe();
  }
  asio::awaitable<std::optional<Cid>> head() override { return inner_->head(); }
  asio::awaitable<BlockRead> get_raw_block(Cid cid) override {
    return inner_->get_raw_block(cid);
  }
  asio::awaitable<BlockRead> get_block(Cid cid) override { return inner_->get_block(cid); }
  bool stores_plain() const override { return false; }

 private:
  std::shared_ptr<ReplicationStore> inner_;
};

TEST_F(ReplicationTest, CatchUpWalkTable) {
  const auto x = random_bytes(300, 1);
  const Cid c1 = ws.commit({random_bytes(100, 2)});
  const Cid shared = blockstore::cid_of(x);
  const Cid c2 = ws.commit({x, random_bytes(100, 3)});
  const Cid c3 = ws.commit({random_bytes(100, 4)}, {shared});
  std::shared_ptr<ReplicationStore> store;
  auto cids_of = [&](const std::optional<Cid>& since) {
    auto got = rt.block_on(collect_catch_up_blocks(store, c3, since)).value();
    EXPECT_TRUE(got.has_value());
    std::vector<Cid> out;
    for (const auto& b : *got) {
      out.push_back(Cid{b.cid});
      EXPECT_EQ(b.data, ws.raw(Cid{b.cid}));
    }
    // The catch-up's own form holds the same blocks, shared rather than copied.
    auto shared = rt.block_on(collect_catch_up_shared_blocks(store, c3, since)).value();
    EXPECT_TRUE(shared.has_value());
    EXPECT_EQ(shared->size(), got->size());
    for (std::size_t i = 0; i < std::min(shared->size(), got->size()); ++i) {
      EXPECT_EQ((*shared)[i].cid, (*got)[i].cid);
      EXPECT_EQ(*(*shared)[i].data, (*got)[i].data);
    }
    return out;
  };
  // Every block the custodian holds, in ascending id order: the whole history.
  std::vector<Cid> all;
  for (const Cid& c : {c1, c2, c3}) {
    auto commit = storage::read_commit_json(ws.raw(c)).value();
    all.push_back(c);
    for (const auto& changed : commit.changed_blocks) all.push_back(changed.second);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  ASSERT_EQ(all.size(), 7u);  // the shared block once

  auto head_commit = storage::read_commit_json(ws.raw(c3)).value();
  std::vector<Cid> one_behind{c3};
  for (const auto& changed : head_commit.changed_blocks) one_behind.push_back(changed.second);
  std::sort(one_behind.begin(), one_behind.end());

  // The store of a plain custodian, and one read as a sealing custodian's is.
  ASSERT_TRUE(ws.replication->stores_plain());
  for (const auto& reads : {ws.replication, std::shared_ptr<ReplicationStore>(
                                                std::make_shared<RawReads>(ws.replication))}) {
    SCOPED_TRACE(reads->stores_plain() ? "plain" : "raw");
    store = reads;
    EXPECT_EQ(cids_of(c2), one_behind);
    EXPECT_EQ(cids_of(std::nullopt), all);
    EXPECT_EQ(cids_of(c3), std::vector<Cid>{});
    EXPECT_EQ(cids_of(Cid{{9, 9, 9}}), all);  // off the chain
  }
}

// A commit block in the middle of the chain that the decoder refuses fails the walk with the
// decoder's own words, over a store read in place and one read by readers alike.
TEST_F(ReplicationTest, CatchUpWalkRefusesEveryCommitTheDecoderRefuses) {
  const Cid c1 = ws.commit({random_bytes(10, 1)});
  const Cid data = ws.put(random_bytes(10, 2));
  const std::string hex = blockstore::cid_hex(data);
  storage::Commit record;
  record.parent = c1;
  record.timestamp = "42s";
  record.message = "m";
  record.root.page_table = data;
  record.changed_blocks.emplace_back(std::nullopt, data);
  const auto written = storage::write_commit_json(record).value();
  const std::string good(written.begin(), written.end());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  const std::string root = good.substr(good.find("\"root\":"),
                                       good.find("\"timestamp\"") - good.find("\"root\":"));
  const std::string pair = "[null,\"" + hex + "\"]";
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"trailing bytes", good + "x"},
      {"no root", replaced(root, "")},
      {"a signature byte past 255", replaced("\"signature\":null", "\"signature\":[[1,256]]")},
      {"a signature without its bytes", replaced("\"signature\":null", "\"signature\":{}")},
      {"a changed block id ending in no digit",
       replaced(pair, "[null,\"" + hex.substr(0, 63) + "g\"]")},
      {"a changed block of one member", replaced(pair, "[\"" + hex + "\"]")},
      {"a second parent", replaced("\"merge_parent\"", "\"parent\":null,\"merge_parent\"")},
      {"a control character in the message", replaced("\"m\"", "\"m\x01\"")},
      {"a trailing comma in a member the record does not know",
       replaced("{\"parent\"", "{\"extra\":[1,],\"parent\"")},
      {"a depth below zero", replaced("\"depth\":0", "\"depth\":-1")},
  };
  const std::shared_ptr<ReplicationStore> stores[] = {
      ws.replication, std::make_shared<RawReads>(ws.replication)};
  ASSERT_TRUE(ws.replication->answers_in_place());
  ASSERT_FALSE(stores[1]->answers_in_place());
  for (const auto& [name, text] : broken) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto decoded = storage::read_commit_json(bytes);
    ASSERT_FALSE(decoded.has_value());
    const Cid middle = ws.put(bytes);
    ws.owner->context.head = middle;
    const Cid head = ws.commit({random_bytes(10, 3)});
    const std::string expected =
        core::SystemError(core::StorageError::Read{"commit deserialization: " +
                                                   decoded.error().message})
            .to_string();
    for (const auto& store : stores) {
      auto got = rt.block_on(collect_catch_up_shared_blocks(store, head, std::nullopt)).value();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), expected);
    }
  }
  // The record unbroken walks.
  const std::vector<std::uint8_t> bytes(good.begin(), good.end());
  ws.owner->context.head = ws.put(bytes);
  const Cid head = ws.commit({random_bytes(10, 4)});
  for (const auto& store : stores) {
    auto got = rt.block_on(collect_catch_up_shared_blocks(store, head, std::nullopt)).value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 6u);  // three commits, three data blocks
  }
}

TEST_F(ReplicationTest, MissingCommitBlockFailsTheWalkAndPushesNothing) {
  auto& peer = add_peer();
  const Cid c1 = ws.commit({random_bytes(10, 1)});
  const Cid c2 = ws.commit({random_bytes(10, 2)});
  ws.client->remove(c1);
  auto got = rt.block_on(collect_catch_up_blocks(ws.replication, c2, std::nullopt)).value();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "block not found: " + blockstore::cid_hex(c1));

  telemetry::LogCapture capture("warn");
  std::vector<PeerHeadUpdate> reports;
  auto ctx = std::make_shared<ReplicationContext>(*context());
  ctx->report = [&](PeerHeadUpdate u) { reports.push_back(u); };
  rt.block_on(catch_up_peer(ctx, peer.id(), c2, std::nullopt)).value();
  EXPECT_EQ(peer.receiver->connections(), 0);
  EXPECT_EQ(count(capture, "catch-up block collection failed"), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, PeerHeadUpdate::Outcome::Failed);

  // A peer already at the head is sent nothing at all.
  reports.clear();
  rt.block_on(catch_up_peer(ctx, peer.id(), c2, c2)).value();
  EXPECT_EQ(peer.receiver->connections(), 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, PeerHeadUpdate::Outcome::Accepted);
}

// A history built by hand for the walk's table, with what each commit names kept aside so that
// what a walk must send is known without reading the store: a first-parent chain of 40
// commits of four small data blocks each (a block of the fourth named again by the eleventh;
// the sixth commit block named as a changed block of the twenty-first), a side commit over the
// thirtieth merged in by `merge` over the last, and `orphan`, whose parent is a data block.
struct History {
  static constexpr int kChainCommits = 40;

  explicit History(Workspace& w) : ws(w) {
    std::optional<Cid> parent;
    for (int i = 0; i < kChainCommits; ++i) {
      std::vector<Cid> named;
      for (int b = 0; b < 4; ++b) named.push_back(ws.put(random_bytes(50 + b, salt++)));
      if (i == 10) named.push_back(names[chain[3]].front());
      if (i == 20) named.push_back(chain[5]);
      chain.push_back(make(parent, std::nullopt, named));
      parent = chain.back();
    }
    side = make(chain[29], std::nullopt, {ws.put(random_bytes(70, salt++))});
    merge = make(chain.back(), side, {ws.put(random_bytes(80, salt++))});
    orphan = make(names[chain[0]].front(), std::nullopt, {ws.put(random_bytes(90, salt++))});
  }

  Cid make(std::optional<Cid> parent_id, std::optional<Cid> merge_parent,
           std::vector<Cid> named) {
    storage::Commit record;
    record.parent = parent_id;
    record.merge_parent = merge_parent;
    record.timestamp = "42s";
    record.message = "commit " + std::to_string(names.size());
    record.root.page_table = named.front();
    for (const auto& c : named) record.changed_blocks.emplace_back(std::nullopt, c);
    const Cid id = ws.put(storage::write_commit_json(record).value());
    names[id] = std::move(named);
    parents[id] = parent_id;
    return id;
  }

  // Each commit from `head` along first parents down to `since` (excluded) and what it names,
  // once each, in ascending id order, less `gone`.
  std::vector<Cid> sent(Cid head, std::optional<Cid> since, std::optional<Cid> gone) {
    std::set<Cid> out;
    for (std::optional<Cid> c = head; c && c != since; c = parents[*c]) {
      out.insert(*c);
      out.insert(names[*c].begin(), names[*c].end());
    }
    if (gone) out.erase(*gone);
    return {out.begin(), out.end()};
  }

  Workspace& ws;
  std::uint8_t salt = 1;
  std::map<Cid, std::vector<Cid>> names;
  std::map<Cid, std::optional<Cid>> parents;
  std::vector<Cid> chain;
  Cid side;
  Cid merge;
  Cid orphan;
};

TEST_F(ReplicationTest, CatchUpWalkSendsEachFirstParentCommitAndItsBlocksOnceInIdOrder) {
  History h(ws);
  const Cid named_twice = h.names[h.chain[3]].front();
  struct Case {
    std::string name;
    Cid head;
    std::optional<Cid> since;
    std::optional<Cid> removed;  // taken out of the custodian for the case
    std::string error;           // empty: the walk succeeds
    std::size_t warned = 0;      // data blocks skipped as missing
  };
  const std::vector<Case> cases{
      {"linear chain, no known head", h.chain.back(), std::nullopt, std::nullopt, ""},
      {"linear chain from a known head", h.chain.back(), h.chain[24], std::nullopt, ""},
      {"one commit behind", h.chain.back(), h.chain[38], std::nullopt, ""},
      {"known head is the head", h.chain.back(), h.chain.back(), std::nullopt, ""},
      {"known head off the chain", h.chain.back(), h.side, std::nullopt, ""},
      {"merge commit, no known head", h.merge, std::nullopt, std::nullopt, ""},
      {"merge commit from a head past the fork", h.merge, h.chain[34], std::nullopt, ""},
      {"merge commit from its merged parent", h.merge, h.side, std::nullopt, ""},
      {"missing block named twice", h.chain.back(), std::nullopt, named_twice, "", 1},
      {"missing commit block below the known head", h.chain.back(), h.chain[10], h.chain[6],
       ""},
      {"missing commit block", h.chain.back(), std::nullopt, h.chain[6],
       "block not found: " + blockstore::cid_hex(h.chain[6])},
      {"missing commit block also named as a block", h.chain.back(), std::nullopt, h.chain[5],
       "block not found: " + blockstore::cid_hex(h.chain[5])},
      {"parent that is not a commit", h.orphan, std::nullopt, std::nullopt,
       "commit deserialization: "},
  };
  const std::vector<std::shared_ptr<ReplicationStore>> stores{
      ws.replication, std::make_shared<RawReads>(ws.replication)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> removed_bytes;
    if (c.removed) {
      removed_bytes = ws.raw(*c.removed);
      ws.client->remove(*c.removed);
    }
    for (const auto& store : stores) {
      SCOPED_TRACE(store->stores_plain() ? "plain" : "raw");
      telemetry::LogCapture capture("warn");
      auto got = rt.block_on(collect_catch_up_shared_blocks(store, c.head, c.since)).value();
      auto copied = rt.block_on(collect_catch_up_blocks(store, c.head, c.since)).value();
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        ASSERT_FALSE(copied.has_value());
        EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr(c.error));
        EXPECT_EQ(copied.error().to_string(), got.error().to_string());
        // Nothing is said of data blocks when the walk fails.
        EXPECT_EQ(count(capture, "block not found for catch-up"), 0u);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
      std::vector<Cid> cids;
      for (const auto& b : *got) {
        cids.push_back(Cid{b.cid});
        EXPECT_EQ(*b.data, ws.raw(Cid{b.cid}));
      }
      EXPECT_EQ(cids, h.sent(c.head, c.since, c.removed));
      ASSERT_EQ(copied->size(), got->size());
      for (std::size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*copied)[i].cid, (*got)[i].cid);
        EXPECT_EQ((*copied)[i].data, *(*got)[i].data);
      }
      // A missing data block is skipped, once a walk however often it is named.
      EXPECT_EQ(count(capture, "block not found for catch-up"), 2 * c.warned);
    }
    if (c.removed) ASSERT_EQ(ws.put(removed_bytes), *c.removed);
  }
}

// A custodian far away as a walk meets it: every read is answered only after a trip through
// the executor, so that readers run side by side. Counts the reads in flight at once, the
// walk's commit reads among them, and notes whether a data block was read before the chain's
// last commit was asked for. A read of `throwing` throws.
class FarReads final : public ReplicationStore {
 public:
  FarReads(std::shared_ptr<ReplicationStore> inner, std::size_t commits,
           std::optional<Cid> throwing = std::nullopt)
      : inner_(std::move(inner)), commits_(commits), throwing_(throwing) {}
  asio::awaitable<storage::NoticeReceiver<storage::CommitNotice>> subscribe() override {
    return inner_->subscribe();
  }
  asio::awaitable<std::optional<Cid>> head() override { return inner_->head(); }
  asio::awaitable<BlockRead> get_raw_block(Cid cid) override {
    InFlight read(*this);
    if (commit_gets_.load() < commits_) read_beside_chain_ = true;
    auto executor = co_await asio::this_coro::executor;
    auto hop = asio::post(executor, asio::use_awaitable);
    co_await std::move(hop);
    if (cid == throwing_) throw std::runtime_error("far custodian lost its line");
    auto reading = inner_->get_raw_block(cid);
    co_return co_await std::move(reading);
  }
  asio::awaitable<BlockRead> get_block(Cid cid) override {
    InFlight read(*this);
    ++commit_gets_;
    auto executor = co_await asio::this_coro::executor;
    auto hop = asio::post(executor, asio::use_awaitable);
    co_await std::move(hop);
    auto reading = inner_->get_block(cid);
    co_return co_await std::move(reading);
  }
  bool stores_plain() const override { return false; }

  std::size_t most_in_flight() const { return most_.load(); }
  bool read_beside_chain() const { return read_beside_chain_.load(); }

 private:
  struct InFlight {
    explicit InFlight(FarReads& reads) : of(reads) {
      const std::size_t now = ++of.in_flight_;
      std::size_t seen = of.most_;
      while (now > seen && !of.most_.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --of.in_flight_; }
    FarReads& of;
  };

  std::shared_ptr<ReplicationStore> inner_;
  std::size_t commits_;
  std::optional<Cid> throwing_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> commit_gets_{0};
  std::atomic<bool> read_beside_chain_{false};
};

// The `serial`th small data block, of its own bytes.
std::vector<std::uint8_t> small_block(std::uint32_t serial) {
  auto bytes = random_bytes(40, static_cast<std::uint8_t>(serial));
  std::memcpy(bytes.data(), &serial, sizeof serial);
  return bytes;
}

// `commits` commits over a fresh custodian, each of `blocks` small data blocks: commit c
// (from 0) names blocks c * blocks to c * blocks + blocks - 1 in that order.
void commit_small_blocks(Workspace& w, int commits, int blocks) {
  std::uint32_t serial = 0;
  for (int c = 0; c < commits; ++c) {
    std::vector<std::vector<std::uint8_t>> data;
    for (int b = 0; b < blocks; ++b) data.push_back(small_block(serial++));
    w.commit(data);
  }
}

TEST_F(ReplicationTest, CatchUpWalkReadsBlocksBesideTheChainWithBoundedReadsInFlight) {
  struct Case {
    std::string name;
    int commits;
    int blocks;        // data blocks a commit
    bool reaches_cap;  // the backlog grows past what the bound lets run
  };
  const std::vector<Case> cases{
      {"1,200 blocks: more stretches than readers may run at once", 100, 12, false},
      {"300 blocks a commit: the backlog outgrows the bound", 24, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.rt = &rt;
    commit_small_blocks(w, c.commits, c.blocks);
    auto far = std::make_shared<FarReads>(w.replication, c.commits);
    auto got = rt.block_on(collect_catch_up_shared_blocks(far, w.commits.back(), std::nullopt))
                   .value();
    auto near = rt.block_on(collect_catch_up_shared_blocks(w.replication, w.commits.back(),
                                                           std::nullopt))
                    .value();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(near.has_value());
    ASSERT_EQ(got->size(), static_cast<std::size_t>(c.commits * (c.blocks + 1)));
    ASSERT_EQ(got->size(), near->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].cid, (*near)[i].cid);
      EXPECT_EQ(*(*got)[i].data, *(*near)[i].data);
    }
    EXPECT_TRUE(far->read_beside_chain());
    EXPECT_GT(far->most_in_flight(), 1u);
    EXPECT_LE(far->most_in_flight(), REPLICATION_READS_IN_FLIGHT);
    if (c.reaches_cap) EXPECT_EQ(far->most_in_flight(), REPLICATION_READS_IN_FLIGHT);
  }
}

// Blocks named by the head and named again only at the chain's far end, after thousands of
// other names have grown the walk's record of what it named: each is still sent once.
TEST_F(ReplicationTest, CatchUpWalkSendsABlockNamedAgainFarDownTheChainOnce) {
  constexpr int kCommits = 30;
  constexpr int kBlocks = 100;
  std::uint32_t serial = 0;
  std::vector<Cid> first;
  std::set<Cid> all;
  for (int c = 0; c < kCommits; ++c) {
    std::vector<std::vector<std::uint8_t>> data;
    for (int b = 0; b < kBlocks; ++b) data.push_back(small_block(serial++));
    for (const auto& d : data) all.insert(blockstore::cid_of(d));
    // The last commit names the first one's blocks too: the walk meets them first there.
    all.insert(ws.commit(data, c == kCommits - 1 ? first : std::vector<Cid>{}));
    if (c == 0) {
      for (const auto& d : data) first.push_back(blockstore::cid_of(d));
    }
  }
  ASSERT_EQ(all.size(), std::size_t{kCommits * (kBlocks + 1)});
  for (const auto& store : {ws.replication, std::shared_ptr<ReplicationStore>(
                                                std::make_shared<RawReads>(ws.replication))}) {
    SCOPED_TRACE(store->stores_plain() ? "plain" : "raw");
    auto got = rt.block_on(collect_catch_up_shared_blocks(store, ws.commits.back(), std::nullopt))
                   .value();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    std::vector<Cid> sent;
    for (const auto& b : *got) sent.push_back(Cid{b.cid});
    EXPECT_EQ(sent, std::vector<Cid>(all.begin(), all.end()));
  }
}

TEST_F(ReplicationTest, CatchUpWalkSkipsOnlyTheBlockWhoseReadThrows) {
  constexpr int kCommits = 40;
  constexpr int kBlocks = 30;
  commit_small_blocks(ws, kCommits, kBlocks);
  auto near = rt.block_on(collect_catch_up_shared_blocks(ws.replication, ws.commits.back(),
                                                         std::nullopt))
                  .value();
  ASSERT_TRUE(near.has_value());
  // The walk names the head's data blocks first, sixteen to a stretch, and the first reader
  // takes the first stretch: the head's third block leaves that reader more of it to read.
  const int commit = kCommits - 1;
  const auto serial = static_cast<std::uint32_t>(commit * kBlocks + 2);
  const Cid lost = blockstore::cid_of(small_block(serial));
  auto far = std::make_shared<FarReads>(ws.replication, kCommits, lost);
  telemetry::LogCapture capture("warn");
  auto got = rt.block_on(collect_catch_up_shared_blocks(far, ws.commits.back(), std::nullopt))
                 .value();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::vector<protocol::Cid> want;
  for (const auto& b : *near) {
    if (Cid{b.cid} != lost) want.push_back(b.cid);
  }
  ASSERT_EQ(want.size() + 1, near->size());
  std::vector<protocol::Cid> sent;
  for (const auto& b : *got) sent.push_back(b.cid);
  ASSERT_EQ(sent.size(), want.size());
  EXPECT_TRUE(sent == want);
  EXPECT_EQ(count(capture, "block read error for catch-up"), 1u);
}

// A custodian whose data block reads wait, going round the executor, until let go: a walk can
// be cut off while its readers are out. Counts the data block reads begun.
class HeldReads final : public ReplicationStore {
 public:
  explicit HeldReads(std::shared_ptr<ReplicationStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<storage::NoticeReceiver<storage::CommitNotice>> subscribe() override {
    return inner_->subscribe();
  }
  asio::awaitable<std::optional<Cid>> head() override { return inner_->head(); }
  asio::awaitable<BlockRead> get_raw_block(Cid cid) override {
    ++begun_;
    auto executor = co_await asio::this_coro::executor;
    while (!released_.load()) {
      auto hop = asio::post(executor, asio::use_awaitable);
      co_await std::move(hop);
    }
    auto reading = inner_->get_raw_block(cid);
    co_return co_await std::move(reading);
  }
  asio::awaitable<BlockRead> get_block(Cid cid) override { return inner_->get_block(cid); }
  bool stores_plain() const override { return false; }

  void release() { released_ = true; }
  std::size_t begun() const { return begun_.load(); }

 private:
  std::shared_ptr<ReplicationStore> inner_;
  std::atomic<std::size_t> begun_{0};
  std::atomic<bool> released_{false};
};

TEST_F(ReplicationTest, CancelledCatchUpWalkStopsItsReaders) {
  constexpr int kCommits = 24;
  constexpr int kBlocks = 300;
  commit_small_blocks(ws, kCommits, kBlocks);
  auto held = std::make_shared<HeldReads>(ws.replication);
  auto walk = runtime::spawn(rt.executor(), collect_catch_up_shared_blocks(
                                                held, ws.commits.back(), std::nullopt));
  while (held->begun() == 0) std::this_thread::yield();
  walk.abort();
  auto ended = walk.blocking_join();
  ASSERT_FALSE(ended.has_value());
  held->release();
  // Each reader holds the store: once they have all ended, only this test does.
  while (held.use_count() > 1) std::this_thread::yield();
  // The readers ended with the walk: most of its blocks were never asked for.
  EXPECT_LT(held->begun(), std::size_t{kCommits * kBlocks / 4});
}

// ---- the service

TEST_F(ReplicationTest, ServicePushesToHostingPeersAndBringsAnOfflineOneToTheHead) {
  auto& hosting = add_peer();
  auto& offline = add_peer();
  auto& stranger = add_peer();  // known to the catalog, hosts nothing
  offline.receiver->set_mode(Receiver::Mode::Offline);
  const std::vector<core::NodeId> hosts{hosting.id(), offline.id()};

  auto [commands, command_rx] = runtime::make_channel<node_catalog::CatalogCommand>(8);
  runtime::BroadcastSender<node_catalog::PeerEvent> events(node_catalog::kPeerEventCapacity);
  ReplicationServiceConfig config;
  config.active_workspace = workspace();
  config.endpoint = sender;
  config.store = ws.replication;
  config.node_catalog = node_catalog::make_node_catalog(commands, events);
  config.restart = restart;
  config.hosts_of = [hosts](core::WorkspaceId id) -> asio::awaitable<std::vector<core::NodeId>> {
    co_return id == workspace() ? hosts : std::vector<core::NodeId>{};
  };
  telemetry::LogCapture capture("info");
  auto service = start_replication_service(rt.executor(), config);
  // Discovered only once the service has subscribed: wait for its subscriber.
  while (events.receiver_count() == 0) std::this_thread::yield();
  for (auto* peer : {&hosting, &offline, &stranger}) {
    auto profile =
        protocol::node_profile_new(peer->id(), core::node_name_from_text("peer").value());
    events.send(node_catalog::peer_event::Upserted{profile});
  }
  while (count(capture, "peer discovered for replication") < 3) std::this_thread::yield();

  for (int i = 0; i < 3; ++i) ws.commit({random_bytes(1000, static_cast<std::uint8_t>(i))});
  ASSERT_TRUE(hosting.receiver->wait([&] { return hosting.receiver->head() == ws.commits[2]; }));
  ASSERT_TRUE(offline.receiver->wait([&] { return offline.receiver->connections() > 0; }));
  offline.receiver->set_mode(Receiver::Mode::Normal);
  for (int i = 3; i < 5; ++i) ws.commit({random_bytes(1000, static_cast<std::uint8_t>(i))});

  for (auto* peer : {&hosting, &offline}) {
    ASSERT_TRUE(peer->receiver->wait([&] { return peer->receiver->head() == ws.commits[4]; }));
    // Every block of the history, byte for byte as the custodian holds it.
    auto held = peer->receiver->blocks();
    auto expected = rt.block_on(collect_catch_up_blocks(ws.replication, ws.commits[4],
                                                        std::nullopt)).value().value();
    ASSERT_EQ(held.size(), expected.size());
    for (const auto& b : expected) EXPECT_EQ(held[Cid{b.cid}], ws.raw(Cid{b.cid}));
    EXPECT_TRUE(peer->receiver->all_ids_matched());
  }
  EXPECT_EQ(stranger.receiver->connections(), 0);
  service.abort();
  (void)rt.block_on(service.join());
}

TEST_F(ReplicationTest, IdleWithoutAnActiveWorkspace) {
  telemetry::LogCapture capture("debug");
  ReplicationServiceConfig config;
  auto service = start_replication_service(rt.executor(), config);
  ASSERT_TRUE(rt.block_on(service.join()).has_value());
  EXPECT_EQ(count(capture, "replication service idle: no active workspace configured"), 1u);
}

}  // namespace
}  // namespace replication_test
}  // namespace zinq::network
