// The client's road to a local node and its exchanges, on 127.0.0.1, in-process:
//
// - BM_ConnectToNodeViaSocket: connect_to_node through the discovery socket plus one request,
//   endpoint built and closed each time; beside it BM_BareConnect: a bound endpoint's
//   Endpoint::connect plus the same request, endpoint built and closed each time.
// - BM_CachedConnection: 200 exchanges on one client (one cached connection); beside it
//   BM_NewConnectionEach: 200 exchanges, each on a new client of the same endpoint (a new
//   connection each).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "zinq/client_quic/connect.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/core/name.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"

namespace {

using namespace zinq;
using client_quic::QuicClient;
using Request = std::map<std::string, std::uint64_t>;
// The node registers its handler under this name and both client paths ask for it, so the two
// sides must agree.
constexpr const char* kAlpn = "zinq/workspace/1";

// Gives every readable request the same small answer, so the benchmarks measure the road and not
// the work. The accept loop ends when the connection yields no further stream.
class Answerer final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      // Each stream gets a detached coroutine, so a slow one does not hold up the next accept. The
      // stream is moved in because s ends with this loop pass.
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*s)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> serve(endpoint::BiStream s) {
    // Reads up to 1 MiB (1 << 20 bytes) and to the stream's end, so the answer waits until the
    // client has finished its sending side.
    auto got = co_await s.recv.read_to_end(1 << 20);
    if (!got) co_return;
    auto frame = protocol::encode_frame(protocol::MessageType::WorkspaceResponse, std::string("hi"));
    (void)co_await s.send.write_all(*frame);
    (void)co_await s.send.finish();
  }
};

// The node that all four benchmarks share: a QUIC endpoint with the Answerer, plus a discovery
// listener in a temporary folder that hands out the endpoint's address.
struct Node {
  Node() {
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    server.emplace(endpoint::Endpoint::bind(rt.executor(), o).value());
    server->register_handler(kAlpn, std::make_shared<Answerer>());
    // Port 0 was requested, so the real port is known only after the bind.
    addr = endpoint::EndpointAddr{server->node_id(), {server->bound_addrs().front()}};
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-client-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    auto profile = protocol::node_profile_new(server->node_id(), core::node_name_from_text("bench").value());
    profile.supported_alpns = {kAlpn};
    profile.addr = endpoint::peer_address_from_endpoint_addr(addr);
    // The callback captures the profile by value, since it runs after the constructor's local is
    // gone.
    listener.emplace(discovery_socket::start_discovery_listener(
                         rt.executor(), dir, discovery_socket::key_id_of(server->node_id()),
                         discovery_socket::DiscoverySocketKind::Node,
                         [profile]() -> asio::awaitable<std::optional<protocol::NodeProfile>> {
                           co_return profile;
                         })
                         .value());
  }
  // The listener goes first, so the profile is no longer offered while the endpoint shuts down;
  // the folder it was started in goes last.
  ~Node() {
    listener.reset();
    (void)rt.block_on(server->shutdown());
    std::filesystem::remove_all(dir);
  }

  // Declared first and so destroyed last: the endpoint and the listener both use its executor.
  runtime::Runtime rt{2};
  std::optional<endpoint::Endpoint> server;
  endpoint::EndpointAddr addr{core::zero_node_id(), {}};
  std::filesystem::path dir;
  std::optional<discovery_socket::DiscoveryListener> listener;
};

// Built on the first call. Each benchmark calls it before its timed loop, which keeps the setup
// out of the figures.
Node& node() {
  static Node n;
  return n;
}

// Holds the client by reference, so the caller must keep it alive until the coroutine completes.
// An answer of the expected type counts as success; its text is not compared.
asio::awaitable<bool> ask(QuicClient& client) {
  Request request{{"version", 1}};
  auto r = co_await client_quic::request_exchange<std::string>(
      client, kAlpn, protocol::MessageType::WorkspaceRequest, request,
      protocol::MessageType::WorkspaceResponse);
  co_return r.has_value();
}

asio::awaitable<bool> via_socket(std::filesystem::path dir) {
  client_quic::ConnectOptions options;
  options.discovery.dir = dir;
  // The inner block destroys the client before the wait below, so that the wait covers the closing
  // of its endpoint.
  bool ok = false;
  {
    // The node sits on an ephemeral port, not 4242; the client reaches it through the discovery
    // folder set in options.
    auto client = co_await client_quic::connect_to_node(core::localhost_address(4242), options);
    if (!client) co_return false;
    ok = co_await ask(*client);
  }
  co_return ok && co_await client_quic::await_endpoint_closes(std::chrono::seconds(5));
}

asio::awaitable<bool> bare(endpoint::EndpointAddr addr) {
  auto ep = endpoint::Endpoint::bind(co_await asio::this_coro::executor, client_quic::client_endpoint_options());
  if (!ep) co_return false;
  bool ok = false;
  auto conn = co_await ep->connect(addr, kAlpn);
  if (conn) {
    auto s = co_await conn->open_bi();
    Request request{{"version", 1}};
    // The chain stops at the first failed step and leaves ok false. finish() must precede the
    // read, because the Answerer replies only after the stream's end.
    if (s && co_await endpoint::write_frame(s->send, protocol::MessageType::WorkspaceRequest, request) &&
        co_await s->send.finish()) {
      auto answer = co_await endpoint::read_frame(s->recv);
      ok = answer && answer->type == protocol::MessageType::WorkspaceResponse;
    }
  }
  // Reached whether or not the request succeeded, and inside the timed call, as the endpoint's
  // close is in via_socket.
  co_await ep->shutdown();
  co_return ok;
}

void BM_ConnectToNodeViaSocket(benchmark::State& state) {
  auto& n = node();
  for (auto _ : state) {
    if (!n.rt.block_on(via_socket(n.dir)).value_or(false)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_ConnectToNodeViaSocket)->Unit(benchmark::kMillisecond);

void BM_BareConnect(benchmark::State& state) {
  auto& n = node();
  for (auto _ : state) {
    if (!n.rt.block_on(bare(n.addr)).value_or(false)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BareConnect)->Unit(benchmark::kMillisecond);

// Returns how many of the 200 exchanges succeeded. With fresh_each false the client is made once,
// at i = 0; with true it is replaced on every pass, 200 times in all.
asio::awaitable<int> exchanges(endpoint::Endpoint ep, endpoint::EndpointAddr addr, bool fresh_each) {
  int ok = 0;
  std::optional<QuicClient> client;
  for (int i = 0; i < 200; ++i) {
    if (!client || fresh_each) client.emplace(client_quic::quic_client_new(ep, addr));
    if (co_await ask(*client)) ++ok;
    if (fresh_each) {
      // Dropping a client does not close its connections; the node would keep each one.
      if (auto c = co_await client_quic::open_alpn_connection(*client, kAlpn)) c->close(0, "done");
    }
  }
  co_return ok;
}

void run_exchanges(benchmark::State& state, bool fresh_each) {
  auto& n = node();
  // The endpoint is built before the timed loop and shut down after it, so neither cost is
  // counted. The first value() unwraps block_on's result, the second the endpoint's own.
  auto ep = n.rt.block_on(client_quic::build_client_endpoint()).value().value();
  for (auto _ : state) {
    // One iteration is 200 exchanges, so a reported 40 ms means 0.2 ms per exchange. A single
    // failed exchange gives 199 and marks the run as an error.
    if (n.rt.block_on(exchanges(ep, n.addr, fresh_each)).value_or(0) != 200) state.SkipWithError("exchange failed");
  }
  (void)n.rt.block_on(ep.shutdown());
}

void BM_CachedConnection(benchmark::State& state) { run_exchanges(state, false); }
BENCHMARK(BM_CachedConnection)->Unit(benchmark::kMillisecond);

// Set against BM_CachedConnection, the difference is the cost of a new client and connection per
// exchange, including the explicit close.
void BM_NewConnectionEach(benchmark::State& state) { run_exchanges(state, true); }
BENCHMARK(BM_NewConnectionEach)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
