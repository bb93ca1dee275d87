// The custody service over QUIC on loopback: durable puts and gets per second of 4 KiB and
// 64 KiB blocks, one request at a time and 64 in flight on one connection, through the real
// handler, actor and store (its files under $TMPDIR), the service and the node on runtimes of
// their own as in two processes; batches of small and large blocks through the node's block
// client as the node writes them; beside them the actor's group commit and the store's own
// batched puts in process. Counter puts_per_sync_group: the puts that shared one group commit.
// bench/service_compare.sh puts these beside dd oflag=dsync of the same sizes.

#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "zinq/core/blake3.hpp"
#include "zinq/custodian_client/block_client.hpp"
#include "zinq/custodian_client/quic_transport.hpp"
#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/zivurerav_service/custody_handler.hpp"

namespace {

using namespace zinq;
using protocol::CustodyOperation;
using protocol::CustodyRequest;

const core::WorkspaceId kWorkspace =
    core::parse_workspace_id("urn:zinq:workspace:6a0c3e2b-1f4d-4a5b-8c7d-9e0f1a2b3c4d").value();

std::filesystem::path fresh_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(base ? base : "/tmp") / "zinq-svc-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::vector<std::vector<std::uint8_t>> make_blocks(std::size_t size, std::size_t count) {
  std::mt19937_64 gen(size * 7 + count);
  std::vector<std::vector<std::uint8_t>> blocks(count, std::vector<std::uint8_t>(size));
  for (auto& b : blocks) {
    for (std::size_t i = 0; i < size; i += 8) {
      const auto w = gen();
      for (std::size_t k = 0; k < 8 && i + k < size; ++k) b[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
    }
  }
  return blocks;
}

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(1);
  o.transport.max_concurrent_streams = 64;
  return o;
}

// The service's endpoint as `serve` sets it: as many streams of a connection as the handler
// serves at once.
endpoint::EndpointOptions service_loopback() {
  endpoint::EndpointOptions o = loopback();
  o.transport.max_concurrent_streams = zivurerav_service::HandlerOptions{}.max_concurrent_streams;
  return o;
}

// One service and one connected node for the whole run.
struct Service {
  Service() : dir(fresh_dir()) {
    auto store = zivurerav::CustodyStore::open(dir);
    zivurerav_service::ActorOptions options;
    options.on_group_commit = [this](std::size_t n) {
      groups.fetch_add(1, std::memory_order_relaxed);
      grouped.fetch_add(n, std::memory_order_relaxed);
    };
    auto actor = zivurerav_service::spawn_zivurerav_actor(rt.executor(), std::move(store.value()),
                                                          options);
    server.emplace(endpoint::Endpoint::bind(rt.executor(), service_loopback()).value());
    client.emplace(endpoint::Endpoint::bind(node_rt.executor(), loopback()).value());
    const std::string known = client->node_id().did();
    auto gate = std::make_shared<zivurerav_service::NodeGate>(
        std::vector<std::string>{known}, [] { return std::vector<std::string>{}; });
    server->register_handler(std::string(protocol::CUSTODY_ALPN),
                             std::make_shared<zivurerav_service::CustodyHandler>(
                                 zivurerav::default_custody_policy(), actor, gate));
    endpoint::EndpointAddr addr{server->node_id(), {}};
    for (const auto& b : server->bound_addrs()) addr.addrs.emplace_back(b);
    connection.emplace(
        node_rt.block_on(client->connect(addr, std::string(protocol::CUSTODY_ALPN))).value().value());
    transport = std::make_shared<custodian_client::QuicCustodyTransport>(*client, addr);
    block_client = custodian_client::ZivureravClient::for_workspace(
        security::Secret32::random(), transport, kWorkspace, client->node_id().did());
  }
  ~Service() {
    block_client.reset();
    transport.reset();
    (void)node_rt.block_on(client->shutdown());
    (void)rt.block_on(server->shutdown());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static Service& get() {
    static Service service;
    return service;
  }

  std::filesystem::path dir;
  std::atomic<std::uint64_t> groups{0}, grouped{0};  // group commits and the puts in them
  // The service's threads and the node's, apart as in two processes.
  runtime::Runtime rt{4};
  runtime::Runtime node_rt{4};
  std::optional<endpoint::Endpoint> server, client;
  std::optional<endpoint::Connection> connection;
  std::shared_ptr<custodian_client::QuicCustodyTransport> transport;
  std::shared_ptr<custodian_client::ZivureravClient> block_client;
};

// `requests` at once on the connection; false when any failed.
asio::awaitable<bool> in_flight(endpoint::Connection connection,
                                std::vector<CustodyRequest> requests) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<custodian_client::RoundTripResult>> running;
  for (auto& r : requests) {
    running.push_back(runtime::spawn(executor, custodian_client::custody_request_roundtrip(
                                                   connection, std::move(r))));
  }
  bool ok = true;
  for (auto& r : running) {
    auto done = co_await r.join();
    ok = ok && done && *done;
  }
  co_return ok;
}

CustodyRequest put_request(const std::vector<std::uint8_t>& data) {
  return {{CustodyOperation::Put{core::blake3(data), data, kWorkspace, ""}}};
}
CustodyRequest get_request(const std::vector<std::uint8_t>& data) {
  return {{CustodyOperation::Get{core::blake3(data), kWorkspace}}};
}

void run_requests(benchmark::State& state, bool puts) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto width = static_cast<std::size_t>(state.range(1));
  Service& service = Service::get();
  const auto blocks = make_blocks(size, size <= 4096 ? 2048 : 512);
  if (!puts) {
    std::vector<CustodyRequest> all;
    for (const auto& b : blocks) all.push_back(put_request(b));
    for (std::size_t i = 0; i < all.size(); i += 64) {
      std::vector<CustodyRequest> chunk(all.begin() + i, all.begin() + std::min(all.size(), i + 64));
      if (!service.node_rt.block_on(in_flight(*service.connection, std::move(chunk))).value()) {
        state.SkipWithError("setting up the blocks failed");
        return;
      }
    }
  }
  std::size_t next = 0;
  const std::uint64_t groups_before = service.groups, grouped_before = service.grouped;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<CustodyRequest> requests;
    for (std::size_t i = 0; i < width; ++i) {
      const auto& b = blocks[next++ % blocks.size()];
      requests.push_back(puts ? put_request(b) : get_request(b));
    }
    state.ResumeTiming();
    if (!service.node_rt.block_on(in_flight(*service.connection, std::move(requests))).value()) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  if (puts && service.groups > groups_before) {
    state.counters["puts_per_sync_group"] =
        static_cast<double>(service.grouped - grouped_before) /
        static_cast<double>(service.groups - groups_before);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * width));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * size));
}

void BM_QuicPut(benchmark::State& state) { run_requests(state, true); }
void BM_QuicGet(benchmark::State& state) { run_requests(state, false); }

// The node's way: one batch of `count` blocks through the block client's put_blocks (sealed,
// named, kept in flight as the client allows) over the node's shared transport, every put
// acknowledged durable. Counter: the puts that shared one group commit of the service.
void BM_ClientPutBlocks(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  Service& service = Service::get();
  const auto blocks = make_blocks(size, count);
  std::vector<std::span<const std::uint8_t>> spans(blocks.begin(), blocks.end());
  const std::uint64_t groups_before = service.groups, grouped_before = service.grouped;
  for (auto _ : state) {
    auto put = service.node_rt.block_on(service.block_client->put_blocks(spans));
    if (!put || !*put) {
      state.SkipWithError("a put failed");
      return;
    }
  }
  if (service.groups > groups_before) {
    state.counters["puts_per_sync_group"] =
        static_cast<double>(service.grouped - grouped_before) /
        static_cast<double>(service.groups - groups_before);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}

// The actor alone, in process: `count` puts of `size` bytes sent at once through the handle, as
// the handler sends them; each is answered once its group is on disk. Counter as above.
void BM_ActorPuts(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto dir = fresh_dir();
  runtime::Runtime rt{4};
  std::uint64_t groups = 0, grouped = 0;
  std::mutex mu;
  zivurerav_service::ActorOptions options;
  options.compaction_period = std::chrono::milliseconds(0);
  options.on_group_commit = [&](std::size_t n) {
    std::lock_guard lock(mu);
    ++groups;
    grouped += n;
  };
  const auto actor = zivurerav_service::spawn_zivurerav_actor(
      rt.executor(), zivurerav::CustodyStore::open(dir).value(), options);
  const auto blocks = make_blocks(size, count);
  for (auto _ : state) {
    auto all = rt.block_on([&]() -> asio::awaitable<bool> {
      const auto executor = co_await asio::this_coro::executor;
      std::vector<runtime::JoinHandle<zivurerav::StoreResult<void>>> puts;
      puts.reserve(blocks.size());
      for (const auto& b : blocks) {
        puts.push_back(runtime::spawn(executor, actor.put(core::blake3(b), b, kWorkspace.urn(), "")));
      }
      bool ok = true;
      for (auto& p : puts) {
        auto done = co_await p.join();
        ok = ok && done && *done;
      }
      co_return ok;
    }());
    if (!all || !*all) {
      state.SkipWithError("a put failed");
      break;
    }
  }
  if (groups > 0) state.counters["puts_per_sync_group"] = static_cast<double>(grouped) / static_cast<double>(groups);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The store alone, in process: batches of 64 puts, as the actor's group commit makes them.
void BM_StoreBatchedPut(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto dir = fresh_dir();
  auto store = zivurerav::CustodyStore::open(dir).value();
  const auto blocks = make_blocks(size, 64);
  std::vector<protocol::Cid> cids;
  for (const auto& b : blocks) cids.push_back(core::blake3(b));
  std::vector<zivurerav::PutBlock> batch;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    batch.push_back({kWorkspace.urn(), "", cids[i], blocks[i]});
  }
  for (auto _ : state) {
    for (const auto& r : store.store_put_blocks(batch)) {
      if (!r) {
        state.SkipWithError("put failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_QuicPut)->ArgsProduct({{4096, 65536}, {1, 64}})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QuicGet)->ArgsProduct({{4096, 65536}, {1, 64}})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ClientPutBlocks)->Args({4096, 8192})->Args({65536, 1024})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ActorPuts)->Args({4096, 4096})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StoreBatchedPut)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
