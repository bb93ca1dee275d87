// The node-query service's cheapest question, beside the bare endpoint doing the same kind of
// round trip, in one run on 127.0.0.1.
//
// One node: a real endpoint, a node catalog actor (in memory) holding the node's profile, the
// node-query handler serving many streams per connection, and beside it on the same endpoint
// an echo service. One client endpoint asks, one question at a time on one cached connection:
// `fetch_node_profile` (a new stream, the request frame, the profile item back) and a 64-byte
// echo on a new stream of its own connection, in alternating blocks of 200, each block timed
// on its own. The counters give both rates and their ratio (`profile_per_echo`).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <zinq/client_quic/client.hpp>
#include <zinq/client_quic/node_queries.hpp>
#include <zinq/core/name.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/node_catalog/handler/node_query.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/secret.hpp>

namespace {

using namespace zinq;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kEchoAlpn = "zinq/bench-echo/1";
constexpr int kBlock = 200;

// Echoes each stream back and finishes, as the endpoint's own round-trip benchmark does.
class EchoHandler final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto accepting = connection.accept_bi();
      auto s = co_await std::move(accepting);
      if (!s) co_return;
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, serve(std::move(*s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(endpoint::BiStream s) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto reading = s.recv.read_some(buf);
      auto n = co_await std::move(reading);
      if (!n || *n == 0) break;
      auto writing = s.send.write_all(std::span(buf).first(*n));
      if (!co_await std::move(writing)) co_return;
    }
    auto finishing = s.send.finish();
    (void)co_await std::move(finishing);
  }
};

endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(10);
  return o;
}

protocol::NodeProfile node_profile(const endpoint::Endpoint& ep) {
  auto p = protocol::node_profile_new(ep.node_id(), core::node_name_from_text("bench").value());
  p.binary_version = "0.12.3";
  p.capabilities = {protocol::Capability::Sparql, protocol::Capability::Gql};
  p.supported_alpns = {"zinq/sparql/1", std::string(node_catalog::NODE_QUERY_ALPN)};
  endpoint::EndpointAddr addr{ep.node_id(), {}};
  for (const auto& b : ep.bound_addrs()) addr.addrs.emplace_back(b);
  p.addr = endpoint::peer_address_from_endpoint_addr(addr);
  return p;
}

struct Node {
  runtime::Runtime rt{2};
  std::shared_ptr<endpoint::Endpoint> server;
  std::optional<endpoint::Endpoint> client_ep;
  std::optional<client_quic::QuicClient> client;
  std::optional<endpoint::Connection> echo;
  std::optional<node_catalog::NodeCatalog> catalog;

  Node() {
    server = std::make_shared<endpoint::Endpoint>(
        endpoint::Endpoint::bind(rt.executor(), loopback_options()).value());
    node_catalog::NodeCatalogConfig config;
    config.executor = rt.executor();
    config.own_profile = node_profile(*server);
    config.own_public_key = server->node_id().bytes();
    config.endpoint = server;
    config.discovery_dir = std::nullopt;
    config.probe_peers = false;
    catalog.emplace(node_catalog::build_node_catalog(config, std::nullopt));
    server->register_handler(std::string(node_catalog::NODE_QUERY_ALPN),
                             std::make_shared<node_catalog::NodeQueryHandler>(
                                 *catalog, server, node_catalog::RestartNotifier{}, true));
    server->register_handler(kEchoAlpn, std::make_shared<EchoHandler>());

    client_ep.emplace(endpoint::Endpoint::bind(rt.executor(), loopback_options()).value());
    endpoint::EndpointAddr target{server->node_id(), {}};
    for (const auto& b : server->bound_addrs()) target.addrs.emplace_back(b);
    client.emplace(client_quic::quic_client_new(*client_ep, target));
    echo.emplace(rt.block_on(client_ep->connect(target, kEchoAlpn)).value().value());
  }
  ~Node() {
    echo->close(0, "done");
    client.reset();
    (void)rt.block_on(client_ep->shutdown());
    (void)rt.block_on(server->shutdown());
    rt.shutdown();  // the actor and the handlers stop before the members they use go
  }
};

asio::awaitable<int> fetch_block(client_quic::QuicClient* client) {
  int ok = 0;
  for (int i = 0; i < kBlock; ++i) {
    auto fetching = client_quic::fetch_node_profile(*client);
    auto profile = co_await std::move(fetching);
    ok += profile ? 1 : 0;
  }
  co_return ok;
}

asio::awaitable<int> echo_block(endpoint::Connection conn) {
  std::array<std::uint8_t, 64> request{};
  request.fill('x');
  int ok = 0;
  for (int i = 0; i < kBlock; ++i) {
    auto opening = conn.open_bi();
    auto s = co_await std::move(opening);
    if (!s) continue;
    auto writing = s->send.write_all(request);
    if (!co_await std::move(writing)) continue;
    auto finishing = s->send.finish();
    if (!co_await std::move(finishing)) continue;
    auto reading = s->recv.read_to_end(request.size() + 1);
    auto back = co_await std::move(reading);
    ok += back && back->size() == request.size() ? 1 : 0;
  }
  co_return ok;
}

void BM_FetchNodeProfileBesideEcho(benchmark::State& state) {
  Node node;
  // Warm both paths: the client's node-query connection is dialled on its first call.
  (void)node.rt.block_on(fetch_block(&*node.client));
  (void)node.rt.block_on(echo_block(*node.echo));
  double fetch_seconds = 0, echo_seconds = 0;
  std::int64_t fetches = 0, echoes = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    const int fetched = node.rt.block_on(fetch_block(&*node.client)).value_or(0);
    auto middle = SteadyClock::now();
    const int echoed = node.rt.block_on(echo_block(*node.echo)).value_or(0);
    auto end = SteadyClock::now();
    if (fetched != kBlock || echoed != kBlock) {
      state.SkipWithError("a round trip failed");
      break;
    }
    fetch_seconds += std::chrono::duration<double>(middle - start).count();
    echo_seconds += std::chrono::duration<double>(end - middle).count();
    fetches += fetched;
    echoes += echoed;
  }
  if (fetch_seconds > 0 && echo_seconds > 0) {
    const double fetch_rate = static_cast<double>(fetches) / fetch_seconds;
    const double echo_rate = static_cast<double>(echoes) / echo_seconds;
    state.counters["profile_per_s"] = fetch_rate;
    state.counters["echo_per_s"] = echo_rate;
    state.counters["profile_per_echo"] = fetch_rate / echo_rate;
  }
}
BENCHMARK(BM_FetchNodeProfileBesideEcho)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
