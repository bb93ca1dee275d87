// Branch replication and workspace discovery between nodes in one process over loopback QUIC on
// 127.0.0.1, each beside its reference measured in the same binary:
//  - BM_PushCommits/<receiver>: 100 commits of 10 MiB each (ten 1 MiB data blocks and the
//    commit block) pushed one after another to one peer with push_with_stale_retry, each
//    answered by its BranchAck before the next starts. Receiver 0 is a minimal sink that
//    decodes the frames and acknowledges; receiver 1 is the real BranchHandler over an
//    in-memory replica (its id checks, descent check, store and install). Bytes are the block
//    bytes pushed. Beside BM_EndpointOneStream: the endpoint bench's single-stream transfer
//    (32 MiB on one stream to a sink that answers one byte) on endpoints made the same way.
//  - BM_CatchUpWalk: collect_catch_up_shared_blocks (the catch-up's walk) over 1,000 commits of
//    four 2 KiB data blocks each (5,000 blocks) in an in-memory custodian, and BM_PullWalk the
//    same walk as a pull answers it (collect_catch_up_blocks, each block copied into its
//    record), beside BM_CustodyBatchedGets: the same blocks
//    got from the same custody client with REPLICATION_READS_IN_FLIGHT gets in flight. Items
//    are blocks. BM_CatchUpCommitChain: the walk's sequential part alone (each commit block
//    read and decoded for its parent); items are commits. BM_CatchUpCommitDecode: the decoding
//    of one of those commit blocks alone, on the bench's own thread and in cache (no read).
//  - BM_WorkspaceQueryFanOut/<peers>: one workspace query (ttl 1) to a node that forwards it to
//    1 or 8 peers, each answering one public workspace of its own; one query per iteration,
//    the time is its latency.
// replication_compare.sh prints the ratios.

#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zinq/blockstore/block_store.hpp"
#include "zinq/blockstore/memory_custody_client.hpp"
#include "zinq/core/error/storage_error.hpp"
#include "zinq/core/name.hpp"
#include "zinq/core/uuid.hpp"
#include "zinq/endpoint/address_book.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/hamt/hamt.hpp"
#include "zinq/network/branch_handler.hpp"
#include "zinq/network/replication.hpp"
#include "zinq/network/workspace_query_handler.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/protocol/records/query_stream.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/storage/commit_record.hpp"
#include "zinq/storage/storage_context.hpp"

namespace zinq::network {
namespace replication_bench {
namespace {

using blockstore::Cid;
using protocol::MessageType;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr const char* kSinkAlpn = "zinq/bench-sink/1";
constexpr int kPushCommits = 100;
constexpr int kBlocksPerPushCommit = 10;  // of 1 MiB each
constexpr int kCatchUpCommits = 1000;
constexpr int kBlocksPerCatchUpCommit = 4;
constexpr std::size_t kCatchUpBlockBytes = 2048;

endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  o.transport.max_concurrent_streams = 256;
  return o;
}

endpoint::EndpointAddr dial_addr(const endpoint::Endpoint& ep) {
  endpoint::EndpointAddr a{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) a.addrs.emplace_back(b);
  return a;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t salt) {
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

core::WorkspaceId bench_workspace() {
  static const core::WorkspaceId id =
      core::WorkspaceId::of(core::WorkspaceKind::Workspace, core::uuid_v4());
  return id;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the bare stream, as the endpoint bench moves it

// Reads each stream to its end and answers one byte.
class StreamSink final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      auto executor = co_await asio::this_coro::executor;
      runtime::spawn_detached(executor, serve(std::move(*stream)));
    }
  }

 private:
  static asio::awaitable<void> serve(endpoint::BiStream s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto reading = s.recv.read_some(buf);
      auto n = co_await std::move(reading);
      if (!n || *n == 0) break;
    }
    const std::array<std::uint8_t, 1> done{1};
    auto writing = s.send.write_all(done);
    (void)co_await std::move(writing);
    auto finishing = s.send.finish();
    (void)co_await std::move(finishing);
  }
};

// `bytes` on a new stream in 64 KiB writes, then the one-byte answer.
asio::awaitable<bool> one_stream(endpoint::Connection conn, std::size_t bytes) {
  auto opening = conn.open_bi();
  auto s = co_await std::move(opening);
  if (!s) co_return false;
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    auto writing = s->send.write_all(std::span(chunk).first(n));
    auto written = co_await std::move(writing);
    if (!written) co_return false;
    left -= n;
  }
  auto finishing = s->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return false;
  auto reading = s->recv.read_to_end(2);
  auto answer = co_await std::move(reading);
  co_return answer && answer->size() == 1;
}

// ---- receivers of pushes

// Decodes each push and accepts it: the protocol's work on the receiving side and no more.
class BranchSink final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      auto serving = serve(std::move(*stream));
      co_await std::move(serving);
    }
  }

 private:
  static asio::awaitable<void> serve(endpoint::BiStream stream) {
    for (;;) {
      auto reading = endpoint::read_frame(stream.recv);
      auto frame = co_await std::move(reading);
      if (!frame) co_return;
      if (frame->type == MessageType::BlockPush) {
        if (!protocol::decode_block_push(frame->payload)) co_return;
        continue;
      }
      auto update = protocol::decode_branch_update(frame->payload);
      if (!update) co_return;
      protocol::BranchAck ack;
      ack.commit_cid = update->new_head;
      ack.accepted = true;
      auto writing = endpoint::write_frame(stream.send, MessageType::BranchAck, ack);
      (void)co_await std::move(writing);
      auto finishing = stream.send.finish();
      (void)co_await std::move(finishing);
      co_return;
    }
  }
};

// A hosted workspace in memory: its blocks by id (a block pushed twice is kept once) and the
// head of "main". Commit blocks are stored as written (no cipher), as the pushing side's
// in-memory custodian holds them.
class MemoryReplica final : public ReplicaWorkspace {
 public:
  asio::awaitable<std::optional<protocol::Cid>> main_head() override {
    std::lock_guard lock(mu_);
    co_return head_;
  }
  std::expected<ReplicaCommitLinks, core::SystemError> commit_links(
      std::span<const std::uint8_t> stored) override {
    auto commit = storage::read_commit_json(stored);
    if (!commit) {
      return std::unexpected(
          core::SystemError(core::StorageError::Read{"commit: " + commit.error().message}));
    }
    ReplicaCommitLinks links;
    if (commit->parent) links.parent = commit->parent->bytes;
    if (commit->merge_parent) links.merge_parent = commit->merge_parent->bytes;
    return links;
  }
  asio::awaitable<std::expected<void, core::SystemError>> store_blocks(
      std::vector<protocol::BlockEntry> blocks) override {
    std::lock_guard lock(mu_);
    for (auto& b : blocks) blocks_.insert_or_assign(b.cid, std::move(b.data));
    co_return std::expected<void, core::SystemError>();
  }
  asio::awaitable<std::expected<ReplicaInstall, core::SystemError>> install_head(
      std::optional<protocol::Cid> expected, protocol::Cid new_head) override {
    std::lock_guard lock(mu_);
    if (head_ != expected) co_return ReplicaInstall{false, head_};
    head_ = new_head;
    co_return ReplicaInstall{true, std::nullopt};
  }

 private:
  std::mutex mu_;
  std::optional<protocol::Cid> head_;                               // guarded by mu_
  std::map<protocol::Cid, std::vector<std::uint8_t>> blocks_;       // guarded by mu_
};

class OneReplica final : public ReplicaRegistry {
 public:
  bool hosts_any() const override { return true; }
  asio::awaitable<std::shared_ptr<ReplicaWorkspace>> replica(const core::WorkspaceId&) override {
    co_return replica_;
  }

 private:
  std::shared_ptr<ReplicaWorkspace> replica_ = std::make_shared<MemoryReplica>();
};

asio::awaitable<bool> admit_every_peer(const core::NodeId&, const core::WorkspaceId&) {
  co_return true;
}

// A pushing node and one receiving node, the receiver serving the bare stream sink and one of
// the branch receivers.
struct PushRig {
  explicit PushRig(bool real_handler)
      : sender(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()),
        receiver(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value()) {
    receiver.register_handler(kSinkAlpn, std::make_shared<StreamSink>());
    if (real_handler) {
      BranchHandlerConfig config;
      config.host_workspace_id = bench_workspace();
      config.replicas = std::make_shared<OneReplica>();
      config.peer_allowed = admit_every_peer;
      receiver.register_handler(std::string(BRANCH_REPLICATION_ALPN),
                                std::make_shared<BranchHandler>(std::move(config)));
    } else {
      receiver.register_handler(std::string(BRANCH_REPLICATION_ALPN),
                                std::make_shared<BranchSink>());
    }
    sender.address_book().add(dial_addr(receiver));
    context = std::make_shared<ReplicationContext>(ReplicationContext{
        bench_workspace(), sender, nullptr, std::make_shared<PeerConnectionCache>(),
        std::nullopt, {}, {}});
    for (int i = 0; i < kBlocksPerPushCommit; ++i) {
      auto data = random_bytes(kMiB, static_cast<std::uint32_t>(i));
      const Cid id = blockstore::cid_of(data);
      data_blocks.push_back(ReplicatedBlock{id.bytes, blockstore::share_bytes(std::move(data))});
    }
  }
  ~PushRig() {
    (void)rt.block_on(sender.shutdown());
    (void)rt.block_on(receiver.shutdown());
  }

  // The next commit over `head`: the shared data blocks and its own commit block.
  SharedBlocks next_commit(Cid& id) {
    storage::Commit record;
    record.parent = head;
    record.timestamp = "42s";
    record.message = "commit " + std::to_string(++commits);
    record.depth = static_cast<std::uint64_t>(commits);
    for (const auto& b : data_blocks) record.changed_blocks.emplace_back(std::nullopt, Cid{b.cid});
    record.root.page_table = Cid{data_blocks.front().cid};
    auto bytes = storage::write_commit_json(record).value();
    id = blockstore::cid_of(bytes);
    auto blocks = std::make_shared<ReplicatedBlocks>(data_blocks);
    blocks->push_back(ReplicatedBlock{id.bytes, blockstore::share_bytes(std::move(bytes))});
    return blocks;
  }

  runtime::Runtime rt{2};
  endpoint::Endpoint sender;
  endpoint::Endpoint receiver;
  std::shared_ptr<ReplicationContext> context;
  ReplicatedBlocks data_blocks;
  std::optional<Cid> head;
  int commits = 0;
};

void BM_EndpointOneStream(benchmark::State& state) {
  PushRig rig(false);
  auto connecting = rig.sender.connect(dial_addr(rig.receiver), kSinkAlpn);
  auto conn = rig.rt.block_on(std::move(connecting)).value().value();
  const std::size_t bytes = 32 * kMiB;
  for (auto _ : state) {
    if (!rig.rt.block_on(one_stream(conn, bytes)).value()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EndpointOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PushCommits(benchmark::State& state) {
  PushRig rig(state.range(0) == 1);
  const core::NodeId peer = rig.receiver.node_id();
  std::size_t pushed_bytes = 0;
  for (auto _ : state) {
    double spent = 0;
    for (int i = 0; i < kPushCommits; ++i) {
      Cid id;
      SharedBlocks blocks = rig.next_commit(id);
      for (const auto& b : *blocks) pushed_bytes += b.size();
      PushRequest request{rig.context, bench_workspace(), peer, std::move(blocks), id, rig.head};
      const auto start = std::chrono::steady_clock::now();
      auto pushed = rig.rt.block_on(push_with_stale_retry(std::move(request))).value();
      spent += seconds_since(start);
      if (!pushed || !pushed->accepted) {
        // Kept past the return: the message is read after the benchmark ends.
        static std::string failure;
        failure = pushed ? "push rejected" : pushed.error().to_string();
        state.SkipWithError(failure.c_str());
        return;
      }
      rig.head = id;
    }
    state.SetIterationTime(spent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(pushed_bytes));
}
BENCHMARK(BM_PushCommits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()
    ->Iterations(2);

// ---- catch-up

// A storage context over an in-memory custodian holding a chain of commits.
struct CatchUpRig {
  struct Owner {
    explicit Owner(blockstore::BlockStore s)
        : context(storage::new_storage_context(s, hamt::Hamt(s), storage::Dictionary{})) {}
    runtime::AsyncRwLock lock;
    storage::StorageContext context;
  };

  CatchUpRig()
      : client(std::make_shared<blockstore::MemoryCustodyClient>()), store(client),
        owner(std::make_shared<Owner>(store)) {
    replication = storage_context_replication_store(
        StorageContextRef{owner, &owner->lock, &owner->context});
    std::uint32_t salt = 0;
    for (int c = 0; c < kCatchUpCommits; ++c) {
      storage::Commit record;
      record.parent = head;
      record.timestamp = "42s";
      record.message = "commit " + std::to_string(c);
      record.depth = static_cast<std::uint64_t>(c);
      for (int b = 0; b < kBlocksPerCatchUpCommit; ++b) {
        const Cid id = put(random_bytes(kCatchUpBlockBytes, ++salt));
        record.changed_blocks.emplace_back(std::nullopt, id);
        cids.push_back(id);
      }
      record.root.page_table = record.changed_blocks.front().second;
      head = put(storage::write_commit_json(record).value());
      cids.push_back(*head);
    }
    owner->context.head = head;
  }

  Cid put(const std::vector<std::uint8_t>& bytes) {
    return rt.block_on(store.put(bytes)).value().value();
  }

  runtime::Runtime rt{2};
  std::shared_ptr<blockstore::MemoryCustodyClient> client;
  blockstore::BlockStore store;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<ReplicationStore> replication;
  std::optional<Cid> head;
  std::vector<Cid> cids;
};

void BM_CatchUpWalk(benchmark::State& state) {
  CatchUpRig rig;
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto walk = rig.rt.block_on(collect_catch_up_shared_blocks(rig.replication, *rig.head,
                                                               std::nullopt))
                    .value();
    if (!walk || walk->size() != rig.cids.size()) {
      state.SkipWithError("catch-up walk failed");
      return;
    }
    blocks += walk->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
}
BENCHMARK(BM_CatchUpWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same walk as a pull answers it: each block copied into a record of its own.
void BM_PullWalk(benchmark::State& state) {
  CatchUpRig rig;
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto walk = rig.rt.block_on(collect_catch_up_blocks(rig.replication, *rig.head, std::nullopt))
                    .value();
    if (!walk || walk->size() != rig.cids.size()) {
      state.SkipWithError("pull walk failed");
      return;
    }
    blocks += walk->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
}
BENCHMARK(BM_PullWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of the walk that cannot be batched: each commit block read and decoded to find its
// parent, one after another. Items are commits.
asio::awaitable<int> read_commit_chain(std::shared_ptr<ReplicationStore> store, Cid head) {
  int commits = 0;
  std::optional<Cid> current = head;
  while (current) {
    auto reading = store->get_block(*current);
    auto block = co_await std::move(reading);
    if (!block || !*block || !**block) co_return -1;
    auto commit = storage::read_commit_json(***block);
    if (!commit) co_return -1;
    ++commits;
    current = commit->parent;
  }
  co_return commits;
}

void BM_CatchUpCommitChain(benchmark::State& state) {
  CatchUpRig rig;
  for (auto _ : state) {
    if (rig.rt.block_on(read_commit_chain(rig.replication, *rig.head)).value() !=
        kCatchUpCommits) {
      state.SkipWithError("commit chain read failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCatchUpCommits);
}
BENCHMARK(BM_CatchUpCommitChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoding of the walk's commit blocks alone, on this thread: the head's block decoded
// over and over. Items are commits. It takes the walk's rig for its head block only, and does
// not cover what the walk pays around the decoding: the store's read of the block, the block
// being cold in memory when the walk meets it (here it stays in cache), nor the naming of its
// ids; BM_CatchUpCommitChain and BM_CatchUpWalk time those.
void BM_CatchUpCommitDecode(benchmark::State& state) {
  CatchUpRig rig;
  auto read = rig.rt.block_on(rig.store.get(*rig.head)).value();
  if (!read || !*read || !**read) {
    state.SkipWithError("head block missing");
    return;
  }
  const blockstore::SharedBytes bytes = **read;
  for (auto _ : state) {
    auto commit = storage::read_commit_json(*bytes);
    if (!commit) {
      state.SkipWithError("head block does not decode");
      return;
    }
    benchmark::DoNotOptimize(commit->parent);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(BM_CatchUpCommitDecode);

struct GetJob {
  GetJob(blockstore::BlockStore s, std::vector<Cid> c) : store(std::move(s)), cids(std::move(c)) {}
  blockstore::BlockStore store;
  std::vector<Cid> cids;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> found{0};
};

asio::awaitable<void> get_worker(std::shared_ptr<GetJob> job) {
  for (;;) {
    const std::size_t i = job->next.fetch_add(1);
    if (i >= job->cids.size()) co_return;
    auto getting = job->store.get(job->cids[i]);
    auto got = co_await std::move(getting);
    if (got && *got && **got) job->found.fetch_add(1);
  }
}

// The blocks from the custody client, REPLICATION_READS_IN_FLIGHT gets in flight; how many
// came back.
asio::awaitable<std::size_t> batched_gets(blockstore::BlockStore store, std::vector<Cid> cids) {
  auto job = std::make_shared<GetJob>(std::move(store), std::move(cids));
  auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> tasks;
  for (std::size_t k = 0; k < REPLICATION_READS_IN_FLIGHT; ++k) {
    tasks.push_back(runtime::spawn(executor, get_worker(job)));
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    (void)co_await std::move(joining);
  }
  co_return job->found.load();
}

void BM_CustodyBatchedGets(benchmark::State& state) {
  CatchUpRig rig;
  std::size_t blocks = 0;
  for (auto _ : state) {
    const std::size_t got = rig.rt.block_on(batched_gets(rig.store, rig.cids)).value();
    if (got != rig.cids.size()) {
      state.SkipWithError("a get failed");
      return;
    }
    blocks += got;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
}
BENCHMARK(BM_CustodyBatchedGets)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- workspace query fan-out

protocol::WorkspaceProfile public_workspace(const std::string& name) {
  protocol::WorkspaceProfile p;
  p.workspace_id = core::new_workspace_id();
  p.name = core::workspace_name_from_text(name).value();
  p.visibility = protocol::Visibility::Public;
  p.source = protocol::AddrSource::Local;
  return p;
}

asio::awaitable<std::optional<WorkspaceProfiles>> own_profiles(WorkspaceProfiles profiles) {
  co_return profiles;
}
asio::awaitable<std::optional<std::vector<protocol::PeerAddress>>> listed_peers(
    std::vector<protocol::PeerAddress> peers) {
  co_return peers;
}

struct QueryNode {
  std::shared_ptr<endpoint::Endpoint> ep;
  std::shared_ptr<WorkspaceQueryHandler> handler;
};

struct FanOutRig {
  explicit FanOutRig(int peer_count) {
    std::vector<protocol::PeerAddress> addresses;
    for (int i = 0; i < peer_count; ++i) {
      auto peer = node("peer-" + std::to_string(i), {});
      addresses.push_back(endpoint::peer_address_from_endpoint_addr(dial_addr(*peer.ep)));
      peers.push_back(std::move(peer));
    }
    front = node("front", std::move(addresses));
    client = std::make_shared<endpoint::Endpoint>(
        endpoint::Endpoint::bind(rt.executor(), loopback_options()).value());
    auto connecting = client->connect(dial_addr(*front.ep), std::string(WORKSPACE_QUERY_ALPN));
    connection = rt.block_on(std::move(connecting)).value().value();
  }
  ~FanOutRig() {
    connection->close(0, "done");
    (void)rt.block_on(client->shutdown());
    (void)rt.block_on(front.ep->shutdown());
    for (auto& peer : peers) (void)rt.block_on(peer.ep->shutdown());
  }

  // A node with one public workspace of its own that forwards to `forward_to`.
  QueryNode node(const std::string& name, std::vector<protocol::PeerAddress> forward_to) {
    QueryNode n;
    n.ep = std::make_shared<endpoint::Endpoint>(
        endpoint::Endpoint::bind(rt.executor(), loopback_options()).value());
    WorkspaceQuerySources sources;
    WorkspaceProfiles own{public_workspace(name)};
    sources.own_workspaces = [own] { return own_profiles(own); };
    if (!forward_to.empty()) {
      sources.peer_addrs = [forward_to] { return listed_peers(forward_to); };
    }
    n.handler = std::make_shared<WorkspaceQueryHandler>(n.ep, std::move(sources), std::nullopt);
    n.ep->register_handler(std::string(WORKSPACE_QUERY_ALPN), n.handler);
    return n;
  }

  runtime::Runtime rt{4};
  std::vector<QueryNode> peers;
  QueryNode front;
  std::shared_ptr<endpoint::Endpoint> client;
  std::optional<endpoint::Connection> connection;
};

// One query with ttl 1 on a new stream; the items that came before the end frame, or where
// it failed: -1 opening the stream, -2 writing the request, -3 finishing it, -4 reading an
// answer, -5 an answer of another type; with the failure's text.
struct Asked {
  int items = 0;
  std::string why;
};

asio::awaitable<Asked> ask_once(endpoint::Connection conn) {
  protocol::WorkspaceQueryStreamRequest request;
  const auto uuid = core::uuid_v4();
  std::copy(uuid.bytes.begin(), uuid.bytes.end(), request.request_id.begin());
  request.ttl = 1;
  request.max_results = 100;
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return Asked{-1, stream.error().to_string()};
  auto writing =
      endpoint::write_frame(stream->send, MessageType::WorkspaceQueryStreamRequest, request);
  auto written = co_await std::move(writing);
  if (!written) co_return Asked{-2, written.error().to_string()};
  auto finishing = stream->send.finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return Asked{-3, finished.error().text};
  int items = 0;
  for (;;) {
    auto reading = endpoint::read_frame(stream->recv);
    auto frame = co_await std::move(reading);
    if (!frame) co_return Asked{-4, frame.error().to_string()};
    if (frame->type == MessageType::WorkspaceQueryStreamEnd) co_return Asked{items, {}};
    if (frame->type != MessageType::WorkspaceQueryStreamItem) co_return Asked{-5, {}};
    ++items;
  }
}

void BM_WorkspaceQueryFanOut(benchmark::State& state) {
  const int peer_count = static_cast<int>(state.range(0));
  FanOutRig rig(peer_count);
  // The front node's own workspace and one from each peer.
  const int expected = peer_count + 1;
  for (auto _ : state) {
    const Asked asked = rig.rt.block_on(ask_once(*rig.connection)).value();
    if (asked.items != expected) {
      static std::string failure;
      failure = "a query came back with " + std::to_string(asked.items) + " items, not " +
                std::to_string(expected);
      if (!asked.why.empty()) failure += " (" + asked.why + ")";
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkspaceQueryFanOut)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace replication_bench
}  // namespace zinq::network

BENCHMARK_MAIN();
