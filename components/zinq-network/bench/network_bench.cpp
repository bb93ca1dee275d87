// The node's side of a session handshake (decode, verify, store) per second, whole handshakes
// per second over loopback QUIC with 1 and 16 connections, and result batches encoded per
// second. `compare.sh` runs them beside `openssl speed ed25519` and python3-cbor2.

#include <benchmark/benchmark.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "zinq/core/did_key.hpp"
#include "zinq/core/ed25519_point.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/network/session_handler.hpp"
#include "zinq/network/session_store.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/session.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/curve25519.hpp"

namespace zinq::network {
namespace {

// A client identity with a new random key. did is computed from seed, and members are initialised
// in the order they are declared, so seed must stay first.
struct User {
  security::Secret32 seed = security::Secret32::random();
  std::string did = core::node_id_from_bytes(security::ed25519_public_key(seed)).value().did();
};

// Signs the challenge message built from the node's key and the nonce, and returns the signature
// as hex text. The verifying side must build the message from the same two values, or the check
// fails.
std::string signature_hex(const User& user, std::span<const std::uint8_t, 32> node_key,
                          std::span<const std::uint8_t, 32> nonce) {
  const auto signature = security::ed25519_sign(user.seed, protocol::session_challenge_message(node_key, nonce));
  std::string out;
  hex_encode(signature, out);
  return out;
}

// What the node does per handshake apart from the network: read both client records, check
// the DID and the signature, make a token and store the session.
void BM_HandshakeNodeWork(benchmark::State& state) {
  auto rt = runtime::Runtime::current_thread();
  SessionStore store;
  const User user;
  std::array<std::uint8_t, 32> node_key{};
  // Only the public half is kept, since the node signs nothing in the work measured here.
  node_key = security::ed25519_public_key(security::Secret32::random());
  std::array<std::uint8_t, 32> nonce{};
  security::random_bytes(nonce);
  // Both client records are made before the loop, with one nonce for the whole run, so the
  // client's encoding and signing are not timed.
  const auto init = protocol::encode_session_frame(protocol::SessionInitRequest{user.did, std::nullopt}).value();
  const auto response =
      protocol::encode_session_frame(protocol::SessionChallengeResponse{signature_hex(user, node_key, nonce)}).value();
  // Skips the first five bytes of the frame, because the decoders take the bare payload, as
  // `handshake` passes it to them from read_frame. The spans point into `init` and `response`,
  // which must outlive them.
  const std::span<const std::uint8_t> init_payload = std::span(init).subspan(5);
  const std::span<const std::uint8_t> response_payload = std::span(response).subspan(5);
  for (auto _ : state) {
    auto request = protocol::decode_session_init_request(init_payload).value();
    // The key is reached in steps, each needing the one before: the DID text is parsed, its
    // multicodec bytes give the raw key, and decoding that gives the key that can verify.
    auto did = core::parse_did_key(request.did).value();
    auto key = core::decode_ed25519_multicodec(did).value();
    const auto verifying_key = security::Ed25519VerifyingKey::decode(key);
    if (!verifying_key) state.SkipWithError("not a point");
    auto answer = protocol::decode_session_challenge_response(response_payload).value();
    auto signature = decode_signature_hex(answer.signature_hex).value();
    // Rebuilt on each pass although its inputs stay the same, so that the cost of making the
    // message is counted.
    const auto message = protocol::session_challenge_message(node_key, nonce);
    if (!verifying_key->verify(message, signature)) state.SkipWithError("verify failed");
    // A new token is generated on each pass, so its cost is timed together with the insert.
    Session session{request.did, std::nullopt, store.now(), {}};
    (void)rt->block_on(session_store_insert(store, generate_session_token(), std::move(session)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeNodeWork);

// zinq-security's verify alone, from the key's bytes.
void BM_Ed25519VerifyAlone(benchmark::State& state) {
  const User user;
  const auto key = security::ed25519_public_key(user.seed);
  // The length and content match those in BM_Ed25519VerifyDecodedKey, so the two results differ
  // only in whether the key is decoded inside the loop.
  const std::vector<std::uint8_t> message(89, 7);
  const auto signature = security::ed25519_sign(user.seed, message);
  // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(security::ed25519_verify(key, message, signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyAlone);

// The handshake's two halves: the key decoded once at the first frame, the signature checked
// with the decoded key at the second.
void BM_Ed25519KeyDecode(benchmark::State& state) {
  const User user;
  const auto key = security::ed25519_public_key(user.seed);
  for (auto _ : state) benchmark::DoNotOptimize(security::Ed25519VerifyingKey::decode(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519KeyDecode);

void BM_Ed25519VerifyDecodedKey(benchmark::State& state) {
  const User user;
  // Decoded once ahead of the loop, which leaves only the signature check to be timed.
  const auto key = security::Ed25519VerifyingKey::decode(security::ed25519_public_key(user.seed)).value();
  const std::vector<std::uint8_t> message(89, 7);
  const auto signature = security::ed25519_sign(user.seed, message);
  for (auto _ : state) benchmark::DoNotOptimize(key.verify(message, signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyDecodedKey);

// core's curve-point check (node ids), which the handshake no longer runs.
void BM_CurvePointCheck(benchmark::State& state) {
  const User user;
  const auto key = security::ed25519_public_key(user.seed);
  for (auto _ : state) benchmark::DoNotOptimize(core::is_ed25519_point(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurvePointCheck);

endpoint::EndpointOptions loopback() {
  endpoint::EndpointOptions o;
  // A new key on each call gives the server and the client different node ids.
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  o.transport.initial_rtt = std::chrono::milliseconds(1);
  return o;
}

// One whole handshake on a new stream of `conn`.
asio::awaitable<bool> handshake(endpoint::Connection& conn, const User& user, const core::NodeId& node) {
  // The four messages share this one stream and strictly alternate: init request, challenge,
  // signed response, final answer. A failure to send or receive ends the attempt with false.
  auto stream = co_await conn.open_bi();
  if (!stream) co_return false;
  const auto init = protocol::encode_session_frame(protocol::SessionInitRequest{user.did, std::nullopt}).value();
  if (!co_await stream->send.write_all(init)) co_return false;
  auto challenge_frame = co_await endpoint::read_frame(stream->recv);
  if (!challenge_frame) co_return false;
  auto challenge = protocol::decode_session_challenge(challenge_frame->payload).value();
  std::array<std::uint8_t, 32> nonce{};
  // Turns two hex digits into one byte: for i = 0 it reads characters 0 and 1, for i = 31
  // characters 62 and 63, and "0f" becomes 15. std::stoi throws if the pair does not start with a
  // hex digit.
  for (std::size_t i = 0; i < 32; ++i) nonce[i] = static_cast<std::uint8_t>(std::stoi(challenge.nonce_hex.substr(2 * i, 2), nullptr, 16));
  const auto response =
      protocol::encode_session_frame(protocol::SessionChallengeResponse{signature_hex(user, node.bytes(), nonce)}).value();
  if (!co_await stream->send.write_all(response)) co_return false;
  auto ok = co_await endpoint::read_frame(stream->recv);
  // An answer of any other type counts as a failed handshake.
  co_return ok.has_value() && ok->type == protocol::MessageType::SessionInitResponse;
}

// Runs n handshakes one after another and returns how many succeeded; a failure does not stop the
// rest, so 20 attempts with one failure give 19. `user` is held by reference and must outlive the
// task.
asio::awaitable<std::int64_t> handshakes(endpoint::Connection conn, const User& user, core::NodeId node,
                                         std::int64_t n) {
  std::int64_t done = 0;
  for (std::int64_t i = 0; i < n; ++i) done += (co_await handshake(conn, user, node)) ? 1 : 0;
  co_return done;
}

// Whole handshakes per second over loopback, `range(0)` connections at once.
void BM_HandshakesOverLoopback(benchmark::State& state) {
  runtime::Runtime rt(4);
  auto server = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
  auto client = endpoint::Endpoint::bind(rt.executor(), loopback()).value();
  SessionStore store;
  // The handler is given the server's own node id, the same key the client signs its challenge
  // for. It has to be registered before the client connects.
  server.register_handler(std::string(SESSION_ALPN),
                          std::make_shared<SessionHandler>(server.node_id(), store, std::make_shared<EmptyWmkLoader>()));
  const User user;
  endpoint::EndpointAddr addr{server.node_id(), {}};
  for (const auto& b : server.bound_addrs()) addr.addrs.emplace_back(b);
  const auto connections = static_cast<std::size_t>(state.range(0));
  std::vector<endpoint::Connection> conns;
  // The connections are opened before the timed loop, so the result covers session handshakes and
  // not the setup of QUIC connections.
  for (std::size_t i = 0; i < connections; ++i) {
    conns.push_back(rt.block_on(client.connect(addr, std::string(SESSION_ALPN))).value().value());
  }
  // An iteration therefore attempts 20 handshakes with one connection and 320 with 16.
  constexpr std::int64_t kPerConnection = 20;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<runtime::JoinHandle<std::int64_t>> tasks;
    // The tasks are all started before the first join, which is what makes the connections work at
    // the same time.
    for (auto& c : conns) tasks.push_back(runtime::spawn(rt.executor(), handshakes(c, user, server.node_id(), kPerConnection)));
    for (auto& t : tasks) total += rt.block_on(t.join()).value().value();
  }
  // total holds successful handshakes only, summed over the iterations.
  state.SetItemsProcessed(total);
  (void)rt.block_on(client.shutdown());
  (void)rt.block_on(server.shutdown());
}
BENCHMARK(BM_HandshakesOverLoopback)->Arg(1)->Arg(16)->UseRealTime();

// 100,000 rows of three short cells, encoded as the writer sends them (10 frames).
void BM_StatementBatchEncode(benchmark::State& state) {
  protocol::StatementResultBatch result;
  result.variables = {"s", "p", "o"};
  // Rows 0, 5, 10 and so on have no third value, 20,000 of the 100,000, so the encoding of empty
  // cells is measured too.
  for (int i = 0; i < 100'000; ++i) {
    result.rows.push_back({"http://example.org/s" + std::to_string(i), "http://example.org/p",
                           i % 5 == 0 ? std::nullopt : std::optional<std::string>("\"literal " + std::to_string(i) + "\"")});
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Planning the cuts is inside the loop because it is part of what sending a result costs. Each
    // cut names a range of rows and whether more follow.
    const auto cuts = plan_statement_batches(result).value();
    for (const auto& cut : cuts) {
      // The subspan is a view of the rows, so cutting the result into frames copies none of them
      // beforehand.
      auto frame = encode_statement_batch_frame(result.variables, std::span(result.rows).subspan(cut.first, cut.count),
                                                cut.has_more);
      bytes += frame.size();
      benchmark::DoNotOptimize(frame.data());
    }
  }
  // bytes has already been added up over the iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_StatementBatchEncode);

}  // namespace
}  // namespace zinq::network

// Defines main, so it has to stand outside the namespaces. The benchmarks above register
// themselves when the program starts.
BENCHMARK_MAIN();
