// A workspace pulled from a hosting node over 127.0.0.1 into a packfile custody store, beside
// two references in the same run (bench/replication_pull_compare.sh gives the ratios):
//  - BM_PullIntoPackfile: the blocks of a bulk-loaded workspace (ZINQ_PULL_BENCH_QUADS quads,
//    1,000,000 by default; generated subjects of ten quads) served by the branch handler and
//    stored by pull_branch_blocks into a fresh packfile store, each block made durable before
//    the pull ends, through the replica's raw put as the node stores a pull (the packfile
//    client's checked put: the pull has checked every block against its cid);
//  - BM_EndpointOneStream: as many bytes on one stream of the endpoint, to a sink;
//  - BM_PullStoringNothing: the same pull into a put that keeps nothing, to tell the store's
//    share of the pull's time from the rest of its road;
//  - BM_OneAwaitedPut: the first 4096 of those blocks put into a fresh packfile store one
//    awaited put at a time.
// Counter MB_per_s: block (or stream) bytes over wall time.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/blockstore/literal_codec.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/host/replication.hpp>
#include <zinq/host/workspace_pull.hpp>
#include <zinq/network/branch_handler.hpp>
#include <zinq/packfile_client/packfile_custody_client.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/storage/bulk_loader.hpp>
#include <zinq/zivurerav/custody_store.hpp>

#include "host_test_support.hpp"

namespace {

using namespace zinq;
namespace bs = zinq::blockstore;
namespace fs = std::filesystem;

constexpr const char* kWallet = "did:key:z6MkpullBenchWallet";

std::uint64_t quads_to_load() {
  if (const char* text = std::getenv("ZINQ_PULL_BENCH_QUADS")) return std::stoull(text);
  return 1'000'000;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

bs::TermId subject(std::uint64_t s) {
  return bs::iri_id128("http://example.org/resource/" + std::to_string(s));
}

bs::EncodedQuad quad(std::uint64_t n, const std::vector<bs::TermId>& predicates) {
  const bs::TermId graph = bs::graph_id_or_default(std::nullopt);
  const std::uint64_t s = n / 10;
  const std::uint64_t r = mix(n);
  bs::EncodedObject object;
  switch (r % 3) {
    case 0: object = bs::EncodedObject::id(subject((r >> 16) % (s + 1))); break;
    case 1: object = bs::EncodedObject::text("value " + std::to_string(r >> 40)); break;
    default:
      object = *bs::encode_literal(std::to_string((r >> 20) % 100000),
                                   "http://www.w3.org/2001/XMLSchema#integer");
  }
  return {subject(s), predicates[r % predicates.size()], std::move(object), graph};
}

// The hosting node's blocks: a bulk load into in-memory custody, once per process.
struct Workspace {
  std::vector<protocol::BlockEntry> blocks;
  protocol::Cid head{};
  std::uint64_t bytes = 0;
};

asio::awaitable<std::string> load(storage::StorageContext& context, std::uint64_t quads) {
  std::vector<bs::TermId> predicates;
  for (int i = 0; i < 40; ++i) {
    predicates.push_back(bs::iri_id128("http://example.org/p" + std::to_string(i)));
  }
  storage::BulkLoader loader(context);
  for (std::uint64_t n = 0; n < quads; ++n) {
    auto writing = loader.write_quad(quad(n, predicates));
    auto done = co_await std::move(writing);
    if (!done) co_return done.error();
  }
  auto committing = std::move(loader).commit(context, "load");
  auto committed = co_await std::move(committing);
  if (!committed) co_return committed.error().to_string();
  co_return std::string();
}

const Workspace& workspace(runtime::Runtime& rt) {
  static const Workspace loaded = [&rt] {
    // Stored as a node stores them: sealed by the workspace's custody client.
    auto memory = std::make_shared<host::test::MemoryCustodyTransport>();
    const core::WorkspaceId id = host::test::ws_id(core::WorkspaceKind::Workspace, 9);
    bs::BlockStore store(custodian_client::ZivureravClient::for_workspace(
        security::Secret32::random(), memory, id, kWallet));
    auto context = storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
    const std::string failed = rt.block_on(load(context, quads_to_load())).value();
    if (!failed.empty()) throw std::runtime_error(failed);
    Workspace w;
    w.head = context.head->bytes;
    for (const auto& [cid, bytes] : memory->blocks_of(id)) {
      w.blocks.push_back(protocol::BlockEntry{cid, bytes});
      w.bytes += bytes.size();
    }
    return w;
  }();
  return loaded;
}

class Source final : public network::PullSource {
 public:
  explicit Source(const Workspace& w) : w_(w) {}
  asio::awaitable<std::expected<network::PulledBranch, core::SystemError>> pull(
      const core::NodeId&, const core::WorkspaceId&, const std::string&,
      std::optional<protocol::Cid>) override {
    co_return network::PulledBranch{w_.blocks, w_.head};
  }

 private:
  const Workspace& w_;
};

// Swallows a stream and answers one byte at its end.
class Sink final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto reading = s->recv.read_some(buf);
        auto n = co_await std::move(reading);
        if (!n || *n == 0) break;
      }
      const std::array<std::uint8_t, 1> done{1};
      auto writing = s->send.write_all(done);
      (void)co_await std::move(writing);
      auto finishing = s->send.finish();
      (void)co_await std::move(finishing);
    }
  }
};

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

// A fresh packfile store under the temporary directory, removed with it.
struct FreshStore {
  FreshStore() {
    char pattern[] = "/tmp/zinq-pull-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    store.emplace(zivurerav::CustodyStore::open(dir).value());
    client = std::make_shared<packfile_client::PackfileCustodyClient>(
        *store, host::test::ws_id(core::WorkspaceKind::Workspace, 9).urn(), kWallet);
  }
  ~FreshStore() {
    client.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::optional<zivurerav::CustodyStore> store;
  std::shared_ptr<packfile_client::PackfileCustodyClient> client;
};

struct Nodes {
  runtime::Runtime& rt;
  endpoint::Endpoint server = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
  endpoint::Endpoint client = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
  ~Nodes() {
    (void)rt.block_on(client.shutdown());
    (void)rt.block_on(server.shutdown());
  }
  endpoint::Connection connect(const std::string& alpn) {
    endpoint::EndpointAddr addr{server.node_id(), {}};
    for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
    return rt.block_on(client.connect(addr, alpn)).value().value();
  }
};

runtime::Runtime& bench_runtime() {
  static runtime::Runtime rt(4);
  return rt;
}

// A put that keeps nothing: what the pull's road (the source's answer, the transport, the frame
// reading and checking) allows without the store.
asio::awaitable<std::expected<void, core::SystemError>> store_nothing(
    std::vector<protocol::BlockEntry>, std::function<void()>) {
  co_return std::expected<void, core::SystemError>();
}

void run_pull(benchmark::State& state, bool into_store) {
  auto& rt = bench_runtime();
  const Workspace& w = workspace(rt);
  Nodes nodes{rt};
  network::BranchHandlerConfig config;
  config.pull_source = std::make_shared<Source>(w);
  config.peer_allowed = [](const core::NodeId&, const core::WorkspaceId&)
      -> asio::awaitable<bool> { co_return true; };
  nodes.server.register_handler(std::string(network::BRANCH_REPLICATION_ALPN),
                                std::make_shared<network::BranchHandler>(std::move(config)));
  const core::WorkspaceId id = host::test::ws_id(core::WorkspaceKind::Workspace, 9);
  for (auto _ : state) {
    state.PauseTiming();
    // Only a pull that stores opens a store: the one storing nothing leaves the disk alone.
    std::unique_ptr<FreshStore> fresh;
    host::WorkspacePullServices services;
    if (into_store) {
      fresh = std::make_unique<FreshStore>();
      services.put_raw = host::stored_block_access(bs::BlockStore(fresh->client)).put_raw;
    } else {
      services.put_raw = host::WorkspacePullServices::PutRaw(store_nothing);
    }
    state.ResumeTiming();
    auto conn = nodes.connect(std::string(network::BRANCH_REPLICATION_ALPN));
    auto pulled = rt.block_on(host::pull_branch_blocks(conn, id, services)).value();
    if (!pulled || pulled->stored_blocks != w.blocks.size()) {
      state.SkipWithError(pulled ? "short pull" : pulled.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(w.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["blocks"] = static_cast<double>(w.blocks.size());
}

void BM_PullIntoPackfile(benchmark::State& state) { run_pull(state, true); }
void BM_PullStoringNothing(benchmark::State& state) { run_pull(state, false); }

asio::awaitable<bool> send_bytes(endpoint::Connection conn, std::uint64_t bytes) {
  auto opening = conn.open_bi();
  auto s = co_await std::move(opening);
  if (!s) co_return false;
  const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    auto writing = s->send.write_all(std::span(chunk).first(n));
    if (!co_await std::move(writing)) co_return false;
    left -= n;
  }
  auto finishing = s->send.finish();
  if (!co_await std::move(finishing)) co_return false;
  auto reading = s->recv.read_to_end(2);
  auto all = co_await std::move(reading);
  co_return all.has_value() && all->size() == 1;
}

void BM_EndpointOneStream(benchmark::State& state) {
  auto& rt = bench_runtime();
  const Workspace& w = workspace(rt);
  Nodes nodes{rt};
  nodes.server.register_handler("zinq/bench/1", std::make_shared<Sink>());
  for (auto _ : state) {
    auto conn = nodes.connect("zinq/bench/1");
    if (!rt.block_on(send_bytes(conn, w.bytes)).value()) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(w.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Each put is one store call with its own data sync: the blocks' rate is the same over the
// first few thousand as over all of them, which would take many minutes.
constexpr std::size_t kAwaitedPuts = 4096;

asio::awaitable<bool> put_one_at_a_time(std::shared_ptr<packfile_client::PackfileCustodyClient> c,
                                        const std::vector<protocol::BlockEntry>* blocks) {
  const std::size_t n = std::min(blocks->size(), kAwaitedPuts);
  for (std::size_t i = 0; i < n; ++i) {
    auto putting = c->put_block((*blocks)[i].data);
    auto put = co_await std::move(putting);
    if (!put) co_return false;
  }
  co_return true;
}

void BM_OneAwaitedPut(benchmark::State& state) {
  auto& rt = bench_runtime();
  const Workspace& w = workspace(rt);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < std::min(w.blocks.size(), kAwaitedPuts); ++i) {
    bytes += w.blocks[i].data.size();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<FreshStore>();
    state.ResumeTiming();
    if (!rt.block_on(put_one_at_a_time(fresh->client, &w.blocks)).value()) {
      state.SkipWithError("put failed");
      break;
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_EndpointOneStream)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullIntoPackfile)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullStoringNothing)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAwaitedPut)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
