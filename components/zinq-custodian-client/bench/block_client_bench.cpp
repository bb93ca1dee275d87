// The block client's own costs: sealing a block with AES-256-SIV plus its BLAKE3 content id at
// 4 KiB and 64 KiB (bytes per second; block_compare.sh sets them beside `openssl speed -evp
// aes-256-ctr`), and put and get round trips of 4 KiB blocks through the shared QUIC transport
// to a stub custodian on loopback, 1 and 64 in flight.

#include <benchmark/benchmark.h>

#include "../tests/stub_custodian.hpp"
#include "zinq/custodian_client/block_client.hpp"
#include "zinq/custodian_client/quic_transport.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/spawn.hpp"

namespace zinq::custodian_client {
namespace {

std::vector<std::uint8_t> block_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

void BM_SealAndCid(benchmark::State& state) {
  const security::BlockCipher cipher(security::Secret64::random());
  const auto plaintext = block_of(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) {
    auto stored = encrypt_block(cipher, plaintext);
    benchmark::DoNotOptimize(compute_block_cid(*stored));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealAndCid)->Arg(4096)->Arg(65536);

struct Custody {
  // The node's runtime has a thread per core; four keep the two endpoints and the requests
  // from queueing behind one another.
  runtime::Runtime rt{4};
  std::shared_ptr<testing::StubCustodian> stub = std::make_shared<testing::StubCustodian>();
  endpoint::Endpoint server;
  endpoint::Endpoint node;
  std::shared_ptr<QuicCustodyTransport> transport;
  std::shared_ptr<ZivureravClient> client;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<blockstore::Cid> cids;

  Custody()
      : server(endpoint::Endpoint::bind(rt.executor(),
                                        testing::loopback_options(security::Secret32::random()))
                   .value()),
        node(endpoint::Endpoint::bind(rt.executor(),
                                      testing::loopback_options(security::Secret32::random()))
                 .value()) {
    server.register_handler(std::string(protocol::CUSTODY_ALPN), stub);
    transport = std::make_shared<QuicCustodyTransport>(node, testing::address_of(server));
    client = ZivureravClient::for_workspace(
        security::Secret32::random(), transport,
        core::parse_workspace_id("urn:zinq:workspace:0195f3a2-7c41-7d2e-9a6b-3c1f5e8d2a47").value(),
        "did:key:z6MkBench");
    for (int i = 0; i < 64; ++i) blocks.push_back(block_of(4096, static_cast<std::uint8_t>(i)));
    for (const auto& b : blocks) cids.push_back(rt.block_on(client->put_block(b)).value().value());
  }
  ~Custody() {
    client.reset();
    transport.reset();
    (void)rt.block_on(node.shutdown());
    (void)rt.block_on(server.shutdown());
  }
};

Custody& custody() {
  static Custody c;
  return c;
}

// `rounds` operations per lane, `lanes` lanes at once; the number that succeeded.
asio::awaitable<int> lane(ZivureravClient* client, bool put, const std::vector<std::uint8_t>* block,
                          blockstore::Cid cid, int rounds) {
  int ok = 0;
  for (int i = 0; i < rounds; ++i) {
    if (put) {
      ok += (co_await client->put_block(*block)).has_value() ? 1 : 0;
    } else {
      auto got = co_await client->get_block(cid);
      ok += got && *got ? 1 : 0;
    }
  }
  co_return ok;
}

asio::awaitable<int> run_lanes(Custody* c, bool put, int lanes, int rounds) {
  std::vector<runtime::JoinHandle<int>> tasks;
  const auto executor = co_await asio::this_coro::executor;
  for (int l = 0; l < lanes; ++l) {
    tasks.push_back(runtime::spawn(executor, lane(c->client.get(), put, &c->blocks[l % 64],
                                                  c->cids[l % 64], rounds)));
  }
  int ok = 0;
  for (auto& t : tasks) {
    auto joined = co_await t.join();
    if (joined) ok += *joined;
  }
  co_return ok;
}

template <bool Put>
void round_trips(benchmark::State& state) {
  auto& c = custody();
  const int lanes = static_cast<int>(state.range(0));
  const int rounds = 4096 / lanes / 8;
  for (auto _ : state) {
    const int ok = c.rt.block_on(run_lanes(&c, Put, lanes, rounds)).value();
    if (ok != lanes * rounds) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * lanes * rounds);
}

void BM_PutRoundTrips(benchmark::State& state) { round_trips<true>(state); }
void BM_GetRoundTrips(benchmark::State& state) { round_trips<false>(state); }
BENCHMARK(BM_PutRoundTrips)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetRoundTrips)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zinq::custodian_client
