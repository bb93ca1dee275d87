// `session create` against the node's own session service on 127.0.0.1 (select the wallet
// from the store, a fresh client endpoint and connection, the challenge signed, the token
// written), beside one request-and-answer round trip on the same server endpoint: on an open
// connection, and with the connection made first as session create must.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zinq/cli/session.hpp"
#include "zinq/cli/wallet.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/client_quic/exchange.hpp"
#include "zinq/core/user_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/session_handler.hpp"
#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"

namespace {

using namespace zinq;

// One LocalNode, shared by the three benchmarks through node(), runs a server endpoint on loopback
// with a session handler and an echo handler, and keeps a wallet in a scratch directory. Its
// connector gives the function that opens a client to that server. Session creation receives this
// function through its command environment, while the round trips call it themselves and send one
// frame to the echo handler. All coroutines are driven by block_on on the node's runtime, so each
// step ends before the benchmark goes on.
const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr std::string_view kEchoAlpn = "zinq/bench-echo/1";

// Answers with an empty key set as a success, so the session handler gets no error from the
// loader.
class NoKeys final : public network::UserWmkLoader {
 public:
  asio::awaitable<std::expected<network::WorkspaceKeys, core::SystemError>> load_user_wmks(std::string) override {
    co_return network::WorkspaceKeys{};
  }
};

// Answers every stream's one frame with a frame of its own.
class Echo final : public endpoint::ProtocolHandler {
 public:
  // A failed accept_bi ends the loop for this connection, whereas a failed read gives up one
  // stream and waits for the next.
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      auto frame = co_await endpoint::read_frame(stream->recv);
      if (!frame) continue;
      const std::string answer = "ok";
      (void)co_await endpoint::write_frame(stream->send, protocol::MessageType::TaskResponse, answer);
      (void)co_await stream->send.finish();
    }
  }
};

struct LocalNode {
  LocalNode() {
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    // Port 0 lets the system choose a free port, so the address for clients can be filled in only
    // after the bind, from bound_addrs.
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    server.emplace(endpoint::Endpoint::bind(rt.executor(), o).value());
    server->register_handler(std::string(cli::kSessionAlpn),
                             std::make_shared<network::SessionHandler>(server->node_id(), network::SessionStore(),
                                                                       std::make_shared<NoKeys>()));
    server->register_handler(std::string(kEchoAlpn), std::make_shared<Echo>());
    addr = endpoint::EndpointAddr{server->node_id(), {}};
    for (const auto& b : server->bound_addrs()) addr.addrs.emplace_back(b);

    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-session-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    root = ::mkdtemp(pattern.data());
    // Both the home and the configuration directory lie in the scratch directory, which keeps the
    // user's own out of the environment given to the commands.
    env = node_identity::SnapshotEnv({{"HOME", root.string()}, {"ZINQ_CONFIG_DIR", (root / "config").string()}}, root);
    const auto identity = node_identity::user_identity_from_mnemonic(kPhrase).value();
    const auto wallet = core::wallet_id_for_user(core::user_id_from_key(identity.public_key())).value();
    (void)cli::wallet_store_upsert(env, wallet, "bench", identity.did(), kPhrase);
    // The URN comes from the same identity that was just stored, so the selection names the wallet
    // in the store.
    env.set("ZINQ_WALLET", wallet.urn());
  }
  ~LocalNode() {
    (void)rt.block_on(server->shutdown());
    std::filesystem::remove_all(root);
  }

  cli::ConnectFn connector() const {
    auto target = addr;
    // The address is captured by copy, but the coroutine reads it from the function object, which
    // must therefore live until the awaitable has finished. In n.connector()() the temporary lasts
    // to the end of the full expression, and so through block_on.
    return [target]() -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
      auto endpoint = co_await client_quic::build_client_endpoint();
      if (!endpoint) co_return std::unexpected(endpoint.error().to_string());
      auto client = client_quic::quic_client_new(*endpoint, target);
      // The endpoint was made for this client alone and is local to the coroutine, so the client
      // is marked as its owner.
      client.owns_endpoint = true;
      co_return std::move(client);
    };
  }

  // Declared before the server because members are destroyed in reverse order: the runtime must
  // outlive the endpoint bound to its executor.
  runtime::Runtime rt{2};
  std::optional<endpoint::Endpoint> server;
  endpoint::EndpointAddr addr{core::zero_node_id(), {}};
  std::filesystem::path root;
  node_identity::SnapshotEnv env;
};

// The node is built on the first call. The benchmarks call this before their loops, so the setup
// is not timed.
LocalNode& node() {
  static LocalNode* n = new LocalNode();  // kept to the end of the process
  return *n;
}

void BM_SessionCreate(benchmark::State& state) {
  auto& n = node();
  cli::CommandEnv ctx;
  ctx.env = &n.env;
  ctx.cwd = n.root;
  ctx.connect_local = n.connector();
  for (auto _ : state) {
    // The outer value() unwraps the result of block_on and throws if that failed; the inner result
    // tells whether a session was created.
    auto created = n.rt.block_on(cli::create_session(ctx)).value();
    if (!created) state.SkipWithError(created.error().c_str());
  }
}
// Real time is used because the work runs on the runtime's threads and waits for the network,
// which the CPU time of the calling thread would miss. The fixed counts give 5 runs of 10
// sessions.
BENCHMARK(BM_SessionCreate)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reports only that an answer of the expected type came back, not what it says. The client is held
// by reference, so it must outlive the awaitable.
asio::awaitable<bool> round_trip(client_quic::QuicClient& client) {
  const std::string request = "ping";
  auto answer = co_await client_quic::request_exchange<std::string>(
      client, kEchoAlpn, protocol::MessageType::TaskRequest, request, protocol::MessageType::TaskResponse);
  co_return answer.has_value();
}

void BM_RoundTripOpenConnection(benchmark::State& state) {
  auto& n = node();
  // The connection is opened and used once before the loop, so that first-use costs stay out of
  // the timing.
  auto client = n.rt.block_on(n.connector()()).value().value();
  (void)n.rt.block_on(round_trip(client));
  for (auto _ : state) {
    if (!n.rt.block_on(round_trip(client)).value()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_RoundTripOpenConnection)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTripFreshConnection(benchmark::State& state) {
  auto& n = node();
  for (auto _ : state) {
    // The client belongs to the loop body, so closing it is timed along with connecting and the
    // exchange.
    auto client = n.rt.block_on(n.connector()()).value().value();
    if (!n.rt.block_on(round_trip(client)).value()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_RoundTripFreshConnection)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
