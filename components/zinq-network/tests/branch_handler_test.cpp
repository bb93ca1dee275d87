// Branch replication over the real endpoint on 127.0.0.1 with an in-memory replica: pull
// answers cut into BlockPush frames by their data bytes, pushes whose block ids come from
// b3sum, the checks a push passes before anything is stored (peer, cap, fast-forward, ids,
// descent), the heartbeat while the state loads, and the frames a stream may not send.

#include "zinq/network/branch_handler.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "net_test_support.hpp"
#include "service_test_support.hpp"
#include "zinq/network/heartbeat.hpp"
#include "zinq/core/blake3.hpp"
#include "zinq/core/errors.hpp"
#include "zinq/core/hex_text.hpp"
#include "zinq/protocol/records/replication.hpp"

namespace zinq::network {
namespace branch_handler_test {
namespace {

using namespace testing;
using protocol::BlockEntry;
using protocol::BranchAck;
using protocol::BranchUpdate;
using protocol::Cid;
using protocol::MessageType;

constexpr std::size_t MiB = 1'048'576;

// A block's id is the BLAKE3 hash of its whole data, so changing one byte of a block gives it a
// different id.
Cid cid_of(const Bytes& data) { return core::blake3(std::span<const std::uint8_t>(data)); }
std::string hex(const Cid& c) { return core::lower_hex(std::span<const std::uint8_t>(c)); }

// A commit block of the fake replica: "commit <parent|-> <merge parent|-> <tag>".
Bytes commit_block(std::optional<Cid> parent, std::optional<Cid> merge = std::nullopt,
                   std::string tag = "") {
  // A root commit tagged "base" becomes "commit - - base". The tag keeps apart commits with equal
  // parents, since equal text would give equal ids.
  std::string text = "commit " + (parent ? hex(*parent) : "-") + " " + (merge ? hex(*merge) : "-") +
                     " " + tag;
  return Bytes(text.begin(), text.end());
}

// Reads "-" as no id. Anything else must hold 64 hex digits, two for each of the 32 bytes: byte i
// comes from the digits at 2*i and 2*i+1, so a leading "0a" makes byte 0 equal to 10.
std::optional<Cid> parse_cid(std::string_view text) {
  if (text == "-") return std::nullopt;
  Cid out{};
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// One hosted workspace in memory: the blocks stored and the head of "main".
class FakeReplica final : public ReplicaWorkspace {
 public:
  // The lock covers the read of the head and is released without a suspension in between, so the
  // coroutine never sleeps while holding the mutex.
  asio::awaitable<std::optional<Cid>> main_head() override {
    std::lock_guard lock(mu);
    co_return head;
  }
  // Turns a block's text back into its parents, the reverse of commit_block. It looks only at the
  // bytes passed in, not at the stored blocks, so it takes no lock and also works for blocks that
  // are not stored yet. A block that does not begin with "commit " gives a Read error.
  std::expected<ReplicaCommitLinks, core::SystemError> commit_links(
      std::span<const std::uint8_t> stored) override {
    const std::string text(stored.begin(), stored.end());
    if (text.rfind("commit ", 0) != 0 || text.size() < 7 + 2 * 2 + 1) {
      return std::unexpected(core::SystemError(core::StorageError::Read{"not a commit"}));
    }
    // The first id starts at offset 7, right after "commit ". In "commit - - base" the spaces lie
    // at 8 and 10, so the two one-character fields are at 7 and 9, and the tag is ignored.
    const auto first = text.find(' ', 7);
    const auto second = text.find(' ', first + 1);
    return ReplicaCommitLinks{parse_cid(text.substr(7, first - 7)),
                              parse_cid(text.substr(first + 1, second - first - 1))};
  }
  // Blocks are keyed by id, so storing the same id twice leaves one entry with the later data. Ids
  // are taken as given here: checking them against the data has to happen before this call.
  asio::awaitable<std::expected<void, core::SystemError>> store_blocks(
      std::vector<BlockEntry> blocks) override {
    std::lock_guard lock(mu);
    for (auto& b : blocks) stored[b.cid] = std::move(b.data);
    co_return std::expected<void, core::SystemError>();
  }
  // Compare and set on the head: it moves only if it still equals `expected`, otherwise the result
  // is false together with the head found. The commit block must already be stored, so
  // store_blocks has to run before this, or the answer is BlockNotFound.
  asio::awaitable<std::expected<ReplicaInstall, core::SystemError>> install_head(
      std::optional<Cid> expected, Cid new_head) override {
    // The wait comes before the lock. Taken the other way round, the mutex would be held across a
    // suspension and would block main_head and stored_count for as long as a test keeps the gate
    // shut.
    if (gate) co_await gate->pass();
    std::lock_guard lock(mu);
    if (!stored.contains(new_head)) {
      co_return std::unexpected(core::SystemError(
          core::StorageError::BlockNotFound{"commit block " + hex(new_head)}));
    }
    if (head != expected) co_return ReplicaInstall{false, head};
    head = new_head;
    co_return ReplicaInstall{true, std::nullopt};
  }
  // Counts distinct block ids. Tests use it to show that a refused push left nothing behind.
  std::size_t stored_count() {
    std::lock_guard lock(mu);
    return stored.size();
  }

  std::mutex mu;
  std::optional<Cid> head;                 // guarded by mu
  std::map<Cid, Bytes> stored;             // guarded by mu
  // Null by default, so installs run straight through; a test sets it to hold an install open.
  std::shared_ptr<Gate> gate;
};

// Knows exactly one workspace, `hosted`. A lookup of any other id gives a null replica.
class FakeRegistry final : public ReplicaRegistry {
 public:
  bool hosts_any() const override { return true; }
  asio::awaitable<std::shared_ptr<ReplicaWorkspace>> replica(
      const core::WorkspaceId& id) override {
    if (id == hosted) co_return replica_;
    co_return nullptr;
  }
  // A fresh id, separate from the fixture's host_id, so that the workspace replicated here is not
  // the node's own.
  core::WorkspaceId hosted = core::new_workspace_id();
  std::shared_ptr<FakeReplica> replica_ = std::make_shared<FakeReplica>();
};

// Answers each pull with the blocks and head the test put in, whatever peer, workspace or known
// head is asked for.
class FakePullSource final : public PullSource {
 public:
  asio::awaitable<std::expected<PulledBranch, core::SystemError>> pull(
      const core::NodeId&, const core::WorkspaceId&, const std::string& branch,
      std::optional<Cid>) override {
    last_branch = branch;
    co_return PulledBranch{blocks, head};
  }
  std::vector<BlockEntry> blocks;
  Cid head{};
  std::string last_branch;
};

// The data of `size` bytes, each block told apart by its first byte.
BlockEntry block_of(std::size_t size, std::uint8_t tag) {
  Bytes data(size, 0x5a);
  // A block of size 0 has no first byte to tag, so empty blocks all share one id.
  if (!data.empty()) data[0] = tag;
  // The braces evaluate left to right, so the id is computed before the data is moved out. With
  // the order reversed it would hash an emptied buffer.
  return BlockEntry{cid_of(data), std::move(data)};
}

// Takes a payload that is already bytes and sends it as it is. Being no template, it wins over the
// record overload below for Bytes, which lets a test send a payload that is not a valid record.
Bytes frame_of(MessageType type, const Bytes& payload) { return typed_frame(type, payload); }
template <class T>
Bytes frame_of(MessageType type, const T& record) {
  return typed_frame(type, protocol::encode(record));
}
// Puts several frames into one buffer, so that a single write carries a whole stream: block pushes
// first, the update last.
Bytes join(std::vector<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The hex digits b3sum prints for `data`, or none without b3sum.
std::optional<Cid> b3sum_of(const Bytes& data) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's input.
  const std::string path = ::testing::TempDir() + "/zinq-branch-b3-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream before b3sum starts, otherwise buffered bytes might still
    // be missing from the file it hashes.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  std::FILE* pipe = ::popen(("b3sum --no-names '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  ::pclose(pipe);
  std::remove(path.c_str());
  // popen starts a shell, so a missing b3sum shows up as empty output and not as a null pipe. No
  // line, or one shorter than 64 characters, therefore counts as no id.
  if (!read || std::string_view(line).size() < 64) return std::nullopt;
  return parse_cid(std::string_view(line, 64));
}

class BranchHandlerTest : public ::testing::Test {
 protected:
  // Registers the handler before dialling, so the protocol is there when the connection opens. The
  // config is moved into the handler, so a test must finish its changes to it first. Sending and
  // pushing need `conn`, which is set here.
  void serve(BranchHandlerConfig config) {
    net.server.register_handler(std::string(BRANCH_REPLICATION_ALPN),
                                std::make_shared<BranchHandler>(std::move(config)));
    conn = rt.block_on(net.dial(std::string(BRANCH_REPLICATION_ALPN))).value();
  }
  // The default setup admits just this fixture's client, compared by node id; with `allow_client`
  // false it admits nobody. The id is captured by value, so the check does not depend on the
  // fixture's network object when it runs.
  BranchHandlerConfig config(bool allow_client = true) {
    BranchHandlerConfig c;
    c.host_workspace_id = host_id;
    c.replicas = registry;
    c.pull_source = source;
    const core::NodeId client = net.client.node_id();
    c.peer_allowed = [client, allow_client](const core::NodeId& peer,
                                            const core::WorkspaceId&) -> asio::awaitable<bool> {
      co_return allow_client && peer == client;
    };
    // Heartbeats follow the test's manual clock, so they depend on advancing it and not on how
    // fast the machine runs.
    c.heartbeat_schedules = time.schedules();
    return c;
  }
  StreamReply send(const Bytes& bytes) { return rt.block_on(request_reply(*conn, bytes)).value(); }

  // A push of `blocks` in one BlockPush frame, then the update.
  StreamReply push(const std::vector<BlockEntry>& blocks, std::optional<Cid> previous, Cid next) {
    std::vector<Bytes> parts;
    if (!blocks.empty()) {
      parts.push_back(frame_of(MessageType::BlockPush, protocol::BlockPush{blocks}));
    }
    parts.push_back(frame_of(MessageType::BranchUpdate,
                             BranchUpdate{registry->hosted, "main", previous, next}));
    return send(join(std::move(parts)));
  }
  static BranchAck ack_of(const StreamReply& reply) {
    // A failed EXPECT does not stop the test, so the reads below go through at(0), which throws on
    // an empty reply where an index would read out of bounds.
    EXPECT_EQ(reply.frames.size(), 1u) << reply.end;
    EXPECT_EQ(reply.frames.at(0).type, MessageType::BranchAck);
    return protocol::decode_branch_ack(reply.frames.at(0).payload).value();
  }
  // Gives the error text of the latest failed stream, or an empty string if none was logged. A
  // test with several failing streams has to count events itself, or it could read an older one.
  std::string stream_error() {
    auto events = logged_eventually(capture, "branch stream error", 1);
    if (events.empty()) return "";
    return events.back().text("error").value_or("");
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the network
  // pair and the connection that run on it.
  runtime::Runtime rt{4};
  LoopbackPair net{rt};
  ManualTime time;
  telemetry::LogCapture capture;
  core::WorkspaceId host_id = core::new_workspace_id();
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakePullSource> source = std::make_shared<FakePullSource>();
  std::optional<endpoint::Connection> conn;
};

TEST(BranchChunking, CutsByDataBytes) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> per_frame;
  };
  // The cases pin the limit at 12 MiB of data per frame. 5 + 5 = 10 fits but 3 more makes 13, so
  // the third block starts a new frame; 6 + 6 = 12 still fits. A single block above the limit is
  // not split or refused but gets a frame to itself, and no blocks give no frames.
  const std::vector<Case> cases = {
      {{5 * MiB, 5 * MiB, 3 * MiB}, {2, 1}},
      {{6 * MiB, 6 * MiB}, {2}},
      {{1 * MiB, 13 * MiB}, {1, 1}},
      {{}, {}},
      {{12 * MiB + 1}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<BlockEntry> blocks;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Ids stay zeroed and match no data: the cut depends on sizes alone.
      blocks.push_back(BlockEntry{{}, Bytes(c.sizes[i], static_cast<std::uint8_t>(i))});
    }
    std::vector<std::size_t> got;
    for (const auto& chunk : chunk_block_push(blocks)) got.push_back(chunk.blocks.size());
    EXPECT_EQ(got, c.per_frame);
  }
}

TEST_F(BranchHandlerTest, PullAnswersChunkedFramesThenTheResponse) {
  serve(config());
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> per_frame;
  };
  const std::vector<Case> cases = {
      {{5 * MiB, 5 * MiB, 3 * MiB}, {2, 1}},
      {{6 * MiB, 6 * MiB}, {2}},
      {{1 * MiB, 13 * MiB}, {1, 1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    source->blocks.clear();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      source->blocks.push_back(block_of(c.sizes[i], static_cast<std::uint8_t>(i)));
    }
    // This head is the id of none of the blocks, so the answer must carry the source's head as it
    // is given.
    source->head = cid_of(Bytes{1, 2, 3});
    const auto reply = send(frame_of(
        MessageType::BranchPullRequest,
        protocol::BranchPullRequest{registry->hosted, "main", std::nullopt}));
    // One more than the block frames, for the closing response. An empty pull still gets that one
    // frame.
    ASSERT_EQ(reply.frames.size(), c.per_frame.size() + 1) << reply.end;
    std::vector<BlockEntry> received;
    for (std::size_t i = 0; i < c.per_frame.size(); ++i) {
      ASSERT_EQ(reply.frames[i].type, MessageType::BlockPush);
      auto chunk = protocol::decode_block_push(reply.frames[i].payload).value();
      EXPECT_EQ(chunk.blocks.size(), c.per_frame[i]);
      for (auto& b : chunk.blocks) received.push_back(std::move(b));
    }
    // Compares contents as well as order: joining the frames must give back the source's list
    // exactly.
    EXPECT_EQ(received, source->blocks);
    ASSERT_EQ(reply.frames.back().type, MessageType::BranchPullResponse);
    const auto response =
        protocol::decode_branch_pull_response(reply.frames.back().payload).value();
    // The count in the response covers all frames together: the first case reports 3 blocks
    // although they came in 2 frames.
    EXPECT_EQ(response, (protocol::BranchPullResponse{registry->hosted, "main", source->head,
                                                      static_cast<std::uint32_t>(c.sizes.size())}));
  }
}

// The pull answer writes its frames piece by piece: each is still byte for byte the encoding of
// its record, across every width of a CBOR length (block data and block count) and across
// pieces.
TEST_F(BranchHandlerTest, PullFramesAreTheirRecordsEncodingsByteForByte) {
  serve(config());
  // A CBOR length up to 23 fits in the head byte; 24, 256 and 65,536 are the first values that
  // need 1, 2 and 4 more bytes, so the sizes sit on both sides of each step. The entry counts do
  // the same for the array: 5,000 needs 2 extra bytes and 70,000 needs 4.
  const std::vector<std::vector<std::size_t>> cases = {
      {0, 1, 23, 24, 255, 256, 65'535, 65'536, 300'000, 2 * MiB},
      // 200 entries: the block array's head takes its 2-byte form.
      std::vector<std::size_t>(200, 3),
      std::vector<std::size_t>(5'000, 100),
      std::vector<std::size_t>(70'000, 7),
      {13 * MiB, 1},
  };
  for (const auto& sizes : cases) {
    source->blocks.clear();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes data(sizes[i]);
      // Byte j of block i is (i + j) mod 256, so neighbouring blocks of equal size differ and data
      // that is shifted, repeated or swapped between pieces would show.
      for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i + j);
      source->blocks.push_back(BlockEntry{cid_of(data), std::move(data)});
    }
    const auto reply = send(frame_of(
        MessageType::BranchPullRequest,
        protocol::BranchPullRequest{registry->hosted, "main", std::nullopt}));
    const auto chunks = chunk_block_push(source->blocks);
    ASSERT_EQ(reply.frames.size(), chunks.size() + 1) << reply.end;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(reply.frames[i].type, MessageType::BlockPush);
      // The expected bytes come from encoding the whole chunk at once, which gives a reference
      // that does not depend on how the answer was written.
      EXPECT_TRUE(reply.frames[i].payload == protocol::encode(chunks[i])) << "frame " << i;
    }
    EXPECT_EQ(reply.frames.back().type, MessageType::BranchPullResponse);
  }
}

// The pulling client reads the first frame's head, then stops the node's sending and resets
// its own half.
asio::awaitable<bool> read_one_head_then_stop(endpoint::Connection conn, Bytes request) {
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return false;
  auto writing = stream->send.write_all(request);
  const auto written = co_await std::move(writing);
  auto finishing = stream->send.finish();
  const auto finished = co_await std::move(finishing);
  // The request has to be sent and finished in full first. A false result tells a failed setup
  // apart from the broken-off read this coroutine is meant to cause.
  if (!written || !finished) co_return false;
  std::array<std::uint8_t, protocol::FRAME_HEADER_BYTES> head{};
  auto reading = stream->recv.read_exact(head);
  // A complete header proves the node has begun to answer, so the stop that follows hits it during
  // the pull and not before.
  const bool read = (co_await std::move(reading)).has_value();
  stream->recv.stop(7);
  stream->send.reset(7);
  co_return read;
}

// A client that goes away in the middle of a pull's frames ends the node's answer as a failed
// stream, never as a completed pull.
TEST_F(BranchHandlerTest, PullClientThatStopsAfterOneFrameHeadEndsTheStreamAsAnError) {
  serve(config());
  // Two blocks of 8 MiB would exceed 12 MiB, so each gets its own frame. Of 24 MiB the client
  // reads only one header, which leaves the node with much still to write.
  for (std::uint8_t i = 0; i < 3; ++i) source->blocks.push_back(block_of(8 * MiB, i));
  Bytes request = frame_of(MessageType::BranchPullRequest,
                           protocol::BranchPullRequest{registry->hosted, "main", std::nullopt});
  auto reading = read_one_head_then_stop(*conn, std::move(request));
  EXPECT_TRUE(rt.block_on(std::move(reading)));
  const std::string error = stream_error();
  EXPECT_NE(error.find("failed to write frame: sending stopped by peer"), std::string::npos)
      << error;
  // Checked after the error has been logged, so the stream has already ended and a missing
  // completion message means something.
  EXPECT_TRUE(capture.with_message("completed pull request").empty());
}

TEST_F(BranchHandlerTest, PullRefusedForUnknownPeer) {
  const protocol::BranchPullRequest pull{registry->hosted, "main", std::nullopt};
  const Bytes request = frame_of(MessageType::BranchPullRequest, pull);
  {
    auto c = config(false);
    serve(c);
    const auto reply = send(request);
    // A refused pull gets no frame at all, unlike a refused push, which is answered with an
    // acknowledgement that says why.
    EXPECT_TRUE(reply.frames.empty());
    EXPECT_NE(stream_error().find("pull refused: peer "), std::string::npos);
  }
}

TEST_F(BranchHandlerTest, PullWithoutPullSourceAnswersNothing) {
  auto c = config();
  // The peer is still admitted here, so the missing source alone decides the outcome.
  c.pull_source = nullptr;
  serve(c);
  const protocol::BranchPullRequest pull{registry->hosted, "main", std::nullopt};
  const auto reply = send(frame_of(MessageType::BranchPullRequest, pull));
  EXPECT_TRUE(reply.frames.empty());
  EXPECT_EQ(stream_error(), "protocol error: pull requests not supported on this node");
}

TEST_F(BranchHandlerTest, PushWithB3sumIdsMovesTheHead) {
  serve(config());
  const Bytes base = commit_block(std::nullopt, std::nullopt, "base");
  // Only the head is set; the base block itself is never stored. That is why two stored blocks are
  // expected at the end and not three.
  registry->replica_->head = cid_of(base);
  const Bytes data = commit_block(cid_of(base), std::nullopt, "next");
  const Bytes leaf(3 * MiB, 0x11);
  const auto data_id = b3sum_of(data);
  const auto leaf_id = b3sum_of(leaf);
  // The ids must come from a separate BLAKE3 program: with the project's own hash on both sides,
  // an error in it would go unnoticed.
  if (!data_id || !leaf_id) GTEST_SKIP() << "b3sum not installed";
  // Two frames of blocks: the entries of both arrive in order.
  const BranchUpdate update{registry->hosted, "main", cid_of(base), *data_id};
  const Bytes bytes =
      join({frame_of(MessageType::BlockPush, protocol::BlockPush{{{*leaf_id, leaf}}}),
            frame_of(MessageType::BlockPush, protocol::BlockPush{{{*data_id, data}}}),
            frame_of(MessageType::BranchUpdate, update)});
  const auto ack = ack_of(send(bytes));
  EXPECT_EQ(ack, (BranchAck{*data_id, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(registry->replica_->head, *data_id);
  EXPECT_EQ(registry->replica_->stored_count(), 2u);
  // Two BlockPush frames are sent, yet this message is expected once.
  EXPECT_EQ(capture.with_message("received block push chunk").size(), 1u);
}

TEST_F(BranchHandlerTest, MismatchingCidFailsAndStoresNothing) {
  serve(config());
  const Bytes good(100, 1);
  Bytes bad(100, 2);
  const Cid claimed = cid_of(Bytes(100, 3));
  const Bytes next = commit_block(std::nullopt);
  // The wrong id sits between two right ones. Nothing may be stored, so all ids have to be checked
  // before the first block is written, not one by one while storing.
  const auto reply = push({{cid_of(good), good}, {claimed, bad}, {cid_of(next), next}},
                          std::nullopt, cid_of(next));
  EXPECT_TRUE(reply.frames.empty());
  // "expected" is the id the sender claimed, "got" the hash of the data that arrived. The stream
  // ends without an acknowledgement.
  EXPECT_EQ(stream_error(), "CID mismatch: expected " + hex(claimed) + ", got " + hex(cid_of(bad)));
  EXPECT_EQ(registry->replica_->stored_count(), 0u);
  EXPECT_EQ(registry->replica_->head, std::nullopt);
}

TEST_F(BranchHandlerTest, RefusedPushesStoreNothing) {
  const Bytes base = commit_block(std::nullopt, std::nullopt, "base");
  const Bytes other = commit_block(std::nullopt, std::nullopt, "other");
  // A head whose history never meets the receiver's head.
  const Bytes stray = commit_block(cid_of(other), std::nullopt, "stray");
  {
    serve(config(false));
    registry->replica_->head = cid_of(base);
    // `previous` matches the local head, so the fast-forward test would pass. The new head does
    // not descend from it, yet the reason names the peer, which shows that the peer is checked
    // before descent.
    const auto ack = ack_of(push({{cid_of(stray), stray}}, cid_of(base), cid_of(stray)));
    EXPECT_FALSE(ack.accepted);
    // A peer that is not admitted is not told the local head, while an admitted one is told it
    // when its push is refused.
    EXPECT_EQ(ack.peer_head, std::nullopt);
    EXPECT_EQ(ack.reason, "replication refused: peer is not a known host of workspace " +
                              registry->hosted.urn());
  }
  EXPECT_EQ(registry->replica_->stored_count(), 0u);
  EXPECT_EQ(registry->replica_->head, cid_of(base));
}

TEST_F(BranchHandlerTest, NonDescendingHeadIsRefusedWithThePeerHead) {
  serve(config());
  const Bytes base = commit_block(std::nullopt, std::nullopt, "base");
  const Bytes other = commit_block(std::nullopt, std::nullopt, "other");
  const Bytes stray = commit_block(cid_of(other), std::nullopt, "stray");
  registry->replica_->head = cid_of(base);
  // Both commits are pushed, so the history can be followed from stray to other, which has no
  // parent. The walk ends there without meeting base.
  const auto ack = ack_of(push({{cid_of(other), other}, {cid_of(stray), stray}}, cid_of(base),
                               cid_of(stray)));
  EXPECT_FALSE(ack.accepted);
  EXPECT_EQ(ack.peer_head, cid_of(base));
  EXPECT_EQ(ack.reason, "new head " + hex(cid_of(stray)) + " does not descend from " +
                            hex(cid_of(base)));
  EXPECT_EQ(registry->replica_->stored_count(), 0u);

  // Through a merge parent it does descend.
  const Bytes merge = commit_block(cid_of(stray), cid_of(base), "merge");
  // The first parent still leads only to stray and other; base is reached through the second one,
  // so the descent check has to follow both. The earlier blocks are sent again because the refused
  // push stored none of them.
  const auto merged = ack_of(push({{cid_of(other), other}, {cid_of(stray), stray},
                                   {cid_of(merge), merge}},
                                  cid_of(base), cid_of(merge)));
  EXPECT_TRUE(merged.accepted) << merged.reason.value_or("");
  EXPECT_EQ(registry->replica_->head, cid_of(merge));
}

TEST_F(BranchHandlerTest, OverCapPushEndsUnansweredAndStoresNothing) {
  auto c = config();
  // The two blocks hold 1 MiB and 1 MiB + 1 byte, together one byte over this cap. Each frame
  // alone stays below it, so the test passes only if the data is added up across frames.
  c.max_pending_bytes = 2 * MiB;
  serve(c);
  const BlockEntry a = block_of(MiB, 1);
  const BlockEntry b = block_of(MiB + 1, 2);
  const Bytes next = commit_block(std::nullopt);
  const Bytes bytes = join({frame_of(MessageType::BlockPush, protocol::BlockPush{{a}}),
                            frame_of(MessageType::BlockPush, protocol::BlockPush{{b}}),
                            frame_of(MessageType::BlockPush,
                                     protocol::BlockPush{{{cid_of(next), next}}}),
                            frame_of(MessageType::BranchUpdate,
                                     BranchUpdate{registry->hosted, "main", std::nullopt,
                                                  cid_of(next)})});
  const auto reply = send(bytes);
  EXPECT_TRUE(reply.frames.empty());
  EXPECT_NE(stream_error().find("block push too large"), std::string::npos);
  EXPECT_EQ(registry->replica_->stored_count(), 0u);
  EXPECT_EQ(registry->replica_->head, std::nullopt);
}

// Heads absent or present on either side: only equal heads are a fast-forward.
TEST_F(BranchHandlerTest, FastForwardTable) {
  serve(config());
  const Bytes a_block = commit_block(std::nullopt, std::nullopt, "a");
  const Bytes b_block = commit_block(std::nullopt, std::nullopt, "b");
  const Cid a = cid_of(a_block);
  const Cid b = cid_of(b_block);
  struct Case {
    std::optional<Cid> local;
    std::optional<Cid> previous;
    bool accepted;
  };
  // Covers both heads absent, either one absent, both equal and both different. An absent head
  // matches only another absent one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, a, false}, {a, std::nullopt, false},
      {a, a, true},                       {a, b, false},
  };
  for (const auto& c : cases) {
    // Setting the head by hand at the start of each round makes the cases independent of the head
    // an accepted push left behind.
    registry->replica_->head = c.local;
    // The new head follows the expected one, so that only the fast-forward test decides.
    const Bytes next = commit_block(c.previous, std::nullopt, "next");
    const Cid next_id = cid_of(next);
    const auto ack = ack_of(push({{next_id, next}}, c.previous, next_id));
    EXPECT_EQ(ack.commit_cid, next_id);
    EXPECT_EQ(ack.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(ack.reason, std::nullopt);
      EXPECT_EQ(ack.peer_head, std::nullopt);
      EXPECT_EQ(registry->replica_->head, next_id);
    } else {
      EXPECT_EQ(ack.reason, "fast-forward rejected: local head is " + optional_cid_debug(c.local) +
                                ", sender expected " + optional_cid_debug(c.previous));
      // The refusal carries the receiver's actual head, which is empty when it has none, so the
      // sender learns what it would have to build on.
      EXPECT_EQ(ack.peer_head, c.local);
      EXPECT_EQ(registry->replica_->head, c.local);
    }
  }
  EXPECT_EQ(optional_cid_debug(a), "Some(Cid(" + hex(a) + "))");
}

TEST_F(BranchHandlerTest, UpdatesForOtherWorkspacesAreRefused) {
  auto c = config();
  serve(c);
  const Bytes next = commit_block(std::nullopt);
  const core::WorkspaceId other = core::new_workspace_id();
  // The update goes alone, without blocks, so the workspace is the only thing to judge. The reason
  // names the node's own workspace as local, not the replicated one.
  const auto ack = ack_of(send(frame_of(MessageType::BranchUpdate,
                                        BranchUpdate{other, "main", std::nullopt, cid_of(next)})));
  EXPECT_FALSE(ack.accepted);
  EXPECT_EQ(ack.reason, "workspace mismatch: local=" + host_id.urn() + ", remote=" + other.urn());
}

TEST_F(BranchHandlerTest, HeartbeatsWhileTheStateLoadsThenTheAck) {
  serve(config());
  auto gate = std::make_shared<Gate>();
  // Set before the push is sent, so that the install is certain to find the gate and wait there.
  registry->replica_->gate = gate;
  const Bytes next = commit_block(std::nullopt);
  const Bytes bytes = join({frame_of(MessageType::BlockPush,
                                     protocol::BlockPush{{{cid_of(next), next}}}),
                            frame_of(MessageType::BranchUpdate,
                                     BranchUpdate{registry->hosted, "main", std::nullopt,
                                                  cid_of(next)})});
  // The client reads the heartbeat while the install waits, and only then lets it end.
  auto client = [&]() -> asio::awaitable<StreamReply> {
    auto stream = co_await conn->open_bi();
    (void)co_await stream->send.write_all(bytes);
    (void)co_await stream->send.finish();
    StreamReply out;
    auto first = co_await endpoint::read_frame(stream->recv);
    if (first) out.frames.push_back(std::move(*first));
    // Opens the gate even if reading the first frame failed. Otherwise the install would wait for
    // good and the test would hang instead of failing.
    gate->open.notify_one();
    co_await read_replies(stream->recv, out);
    co_return out;
  };
  // The client runs on the runtime while this thread drives the clock. The lambda and what it
  // captures by reference must stay alive until the future is ready, which the get() below
  // ensures.
  auto pending = asio::co_spawn(rt.executor(), client(), asio::use_future);
  // The clock may move only once the install waits at the gate and a heartbeat schedule exists; an
  // earlier advance could pass before anything was there to notice it.
  gate->wait_for(1);
  while (time.schedules_made() < 1) std::this_thread::yield();
  time.advance(HEARTBEAT_PERIOD);
  const StreamReply reply = pending.get();
  // One period passed, so exactly one heartbeat comes ahead of the acknowledgement.
  ASSERT_EQ(reply.frames.size(), 2u) << reply.end;
  EXPECT_EQ(reply.frames[0].type, MessageType::Heartbeat);
  EXPECT_EQ(reply.frames[1].type, MessageType::BranchAck);
  EXPECT_TRUE(protocol::decode_branch_ack(reply.frames[1].payload).value().accepted);
}

TEST_F(BranchHandlerTest, FramesAStreamMayNotSend) {
  serve(config());
  // An empty push is a valid opening. With it in front, the next frame is judged by the narrower
  // rule for a push under way, which no longer admits a pull request, while the first frame of a
  // stream may be one.
  const Bytes push_frame = frame_of(MessageType::BlockPush, protocol::BlockPush{});
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const BranchAck ack{};
  const std::vector<Case> cases = {
      {join({push_frame, frame_of(MessageType::BranchAck, ack)}),
       "protocol error: expected BlockPush or BranchUpdate, got BranchAck"},
      {join({push_frame, frame_of(MessageType::BranchPullRequest,
                                  protocol::BranchPullRequest{registry->hosted, "main", {}})}),
       "protocol error: expected BlockPush or BranchUpdate, got BranchPullRequest"},
      {frame_of(MessageType::StatementRequest, Bytes{0xa0}),
       "protocol error: expected BlockPush, BranchUpdate, or BranchPullRequest, got "
       "StatementRequest"},
      {frame_of(MessageType::BranchUpdate, Bytes{0x80}), "protocol error: failed to decode "
                                                         "BranchUpdate: "},
  };
  // All rounds share one log capture, so each waits for one more event than the last. Without the
  // count, a round could read the error of the round before.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const auto reply = send(c.bytes);
    EXPECT_TRUE(reply.frames.empty());
    auto events = logged_eventually(capture, "branch stream error", ++seen);
    ASSERT_EQ(events.size(), seen);
    const std::string error = events.back().text("error").value_or("");
    // Only the beginning is compared, because the decoder's own message follows "failed to decode
    // BranchUpdate: ".
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(registry->replica_->stored_count(), 0u);
}

}  // namespace
}  // namespace branch_handler_test
}  // namespace zinq::network
