// Node profiles written and read, and heartbeats signed and verified, one at a time on one
// thread: the work of a discovery answer, a node-query item and a gossip message. The profile
// is a host's as the node publishes it; the heartbeat is what it gossips every 5 seconds.
// With ZINQ_STATUS_BENCH_DIR set, the profile's bytes are written there as profile.cbor, so
// that bench/status_compare.sh can time Python's cbor2 on the same bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zinq/node_identity/identity.hpp"
#include "zinq/protocol/records/heartbeat.hpp"
#include "zinq/protocol/records/node_profile.hpp"

namespace {

using namespace zinq;
using namespace zinq::protocol;

// The one fixed key behind these benchmarks, built on the first call and kept for the rest of the
// run. Its secret is 32 bytes of 7, so the node id and DID in profile() are the same in every run,
// and the single-sender heartbeats are signed with the same key that their profile names.
const node_identity::Identity& identity() {
  static const node_identity::Identity id = [] {
    std::array<std::uint8_t, 32> secret;
    secret.fill(7);
    return node_identity::identity_from_secret_key(security::Secret32(std::span(secret)));
  }();
  return id;
}

// Fixes the port at 4433, so callers vary only the four octets.
TransportAddr ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return TransportAddr{IpSocketAddr::v4_addr({a, b, c, d}, 4433)};
}

// Built once and shared by reference: the encode, decode and heartbeat benchmarks all start from
// this same value, so a field changed here changes what each of them measures.
const NodeProfile& profile() {
  static const NodeProfile p = [] {
    // Starts from the defaults, so fields not assigned below, such as `up_since`, keep the value
    // given there.
    NodeProfile out =
        node_profile_defaults(identity().node_id(), core::node_name_from_text("brisk-otter").value());
    out.region = region_from_code("ams", RegionSource::Platform);
    out.owner_dids = {identity().did()};
    out.capabilities = {Capability::Sparql, Capability::Cypher, Capability::Gql, Capability::Branch};
    out.supported_alpns = {"zinq/sparql/1", "zinq/cypher/1", "zinq/gql/1", "zinq/graph-store/1",
                           "zinq/transaction/1", "zinq/workspace/1", "zinq/branch/1",
                           "zinq/node-query/1"};
    RoleState::Host host;
    host.page_count = 123'456;
    host.dictionary_size = 9'876'543;
    host.host_workspace_id = core::host_workspace_id(identity().public_key());
    host.host_workspace_name = "Host";
    host.hosted_workspace_count = 12;
    host.loaded_workspace_count = 3;
    host.estimated_memory_bytes = 1'500'000'000;
    host.memory_budget_bytes = 4'000'000'000;
    host.storage_metrics = StorageMetrics{50'000'000'000, 400'000'000'000, 1'000'000'000'000};
    out.role_state = RoleState{host};
    out.binary_version = "0.12.3";
    out.build_number = 4711;
    out.daemon_state = DaemonState{true, "zinq-host-1", ServiceMode::System};
    out.addr = PeerAddress{identity().node_id(),
                           {ip4(203, 0, 113, 7), ip4(10, 0, 0, 7),
                            TransportAddr{RelayAddr{"https://relay.example.net./"}}}};
    out.socket_addr = PeerAddress{identity().node_id(), {ip4(127, 0, 0, 1)}};
    return out;
  }();
  return p;
}

void BM_ProfileEncode(benchmark::State& state) {
  const auto& p = profile();
  // Measured before the loop, so reporting the size adds nothing to the timed work.
  std::size_t size = encode_node_profile(p).size();
  if (const char* dir = std::getenv("ZINQ_STATUS_BENCH_DIR")) {
    auto bytes = encode_node_profile(p);
    // The stream is a temporary, closed at the end of this statement, so the file is written out
    // before timing starts. Binary mode keeps the CBOR bytes free of newline translation.
    std::ofstream(std::filesystem::path(dir) / "profile.cbor", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  for (auto _ : state) {
    auto bytes = encode_node_profile(p);
    benchmark::DoNotOptimize(bytes.data());
  }
  // One profile per iteration, which lets the library report profiles per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["encoded_bytes"] = static_cast<double>(size);
}

void BM_ProfileDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only the decode is timed.
  const auto bytes = encode_node_profile(profile());
  for (auto _ : state) {
    auto p = decode_node_profile(bytes);
    // Marks the run as failed, so a refused profile shows up as an error and not as a timing.
    if (!p) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

Heartbeat heartbeat() {
  // The time is taken relative to the profile's own `up_since`, so the distance is 30 hours
  // whatever that start time is.
  auto h = heartbeat_from_profile(profile(), 42, profile().up_since + std::chrono::hours(30));
  return h;
}

void BM_HeartbeatSign(benchmark::State& state) {
  // Built before the loop, which leaves only the encoding and signing inside it.
  const auto h = heartbeat();
  for (auto _ : state) {
    auto bytes = encode_heartbeat(h, identity());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_HeartbeatVerify(benchmark::State& state) {
  // One message is read again and again, so the sender's key repeats;
  // BM_HeartbeatVerifyManySenders covers changing keys.
  const auto bytes = encode_heartbeat(heartbeat(), identity()).value();
  for (auto _ : state) {
    auto h = decode_heartbeat(bytes);
    if (!h) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["message_bytes"] = static_cast<double>(bytes.size());
}

// Heartbeats of 256 different senders in turn: every key is new to the reader's memo of
// recently checked keys, so each read pays the key's curve-point check too.
void BM_HeartbeatVerifyManySenders(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < 256; ++i) {
    std::array<std::uint8_t, 32> secret;
    secret.fill(static_cast<std::uint8_t>(i));
    // Bytes 1 to 31 still hold `i`, so the 256 secrets stay distinct. For i = 7 the secret is A5
    // 07 07 and so on, which differs from the all-7 secret of identity().
    secret[0] = 0xA5;
    auto sender = node_identity::identity_from_secret_key(security::Secret32(std::span(secret)));
    auto h = heartbeat();
    // heartbeat() names the identity() key, so the id is replaced before signing to make the named
    // sender and the signing key agree.
    h.addr.id = sender.node_id();
    messages.push_back(encode_heartbeat(h, sender).value());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps round the list: read 255 takes the last message and read 256 takes message 0
    // again.
    auto h = decode_heartbeat(messages[i++ % messages.size()]);
    if (!h) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_ProfileEncode);
BENCHMARK(BM_ProfileDecode);
BENCHMARK(BM_HeartbeatSign);
BENCHMARK(BM_HeartbeatVerify);
BENCHMARK(BM_HeartbeatVerifyManySenders);

}  // namespace
