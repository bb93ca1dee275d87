// The workspace sync at the size a catalog reaches, and one peer's reconciliation:
//
// - BM_SweepTenPeers/stored:{0,1}: one sweep over 10 scripted peers on the real QUIC endpoint
//   on 127.0.0.1, each answering "zinq/workspace-query/1" with 1,000 workspace-query items of
//   its own workspaces and the end marker, into a fresh catalog (in memory, or over its two
//   encrypted stores as a node opens it) that holds 10,000 profiles afterwards. Connects,
//   requests, items read and decoded, profiles folded with their hosting records, and each
//   peer's reconciliation after its complete answer. items_per_second is profiles folded per
//   second.
// - BM_ReconcilePeer/workspaces:{1000,10000}/stored:{0,1}: one peer's reconciliation through
//   the handle, in a catalog of that many workspaces the peer hosts (every other one also
//   hosted by a second node), the peer's answer leaving out one in a hundred of them: half of
//   those keep their other host, half are left without one and leave the catalog.
//
// With ZINQ_WORKSPACE_SYNC_BENCH_DUMP set to a folder, the 10,000 item payloads the peers send
// are written there (items.bin: a little-endian u32 length, then the payload, per item) so
// that bench/sync_compare.sh can time cbor2.loads over the same bytes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/ip/address_v4.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/query_stream.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/workspace_catalog/loops.hpp>
#include <zinq/workspace_catalog/start.hpp>

namespace {

using namespace zinq;
using namespace zinq::workspace_catalog;

constexpr int kPeers = 10;
constexpr int kProfilesPerPeer = 1000;

core::NodeId node_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  const auto key =
      security::ed25519_public_key(security::Secret32(std::span<const std::uint8_t, 32>(seed)));
  return core::node_id_from_bytes(key).value();
}

core::WorkspaceId workspace_of(int n) {
  char text[80];
  std::snprintf(text, sizeof text, "urn:zinq:workspace:%08x-0000-4000-8000-00000000%04x", n,
                n & 0xffff);
  return core::parse_workspace_id(text).value();
}

// A profile as a peer reports one of its workspaces.
protocol::WorkspaceProfile reported_profile(int n) {
  protocol::WorkspaceProfile p;
  p.workspace_id = workspace_of(n);
  p.name = core::workspace_name_from_text("workspace " + std::to_string(n)).value();
  p.visibility = n % 3 == 0 ? protocol::Visibility::Public : protocol::Visibility::Private;
  p.owner_dids = {node_of(1).did()};
  p.member_count = 1 + static_cast<std::uint32_t>(n % 17);
  p.last_seen = protocol::parse_instant("2026-12-17T11:13:56.120Z").value();
  p.page_count = static_cast<std::uint64_t>(n) * 7;
  p.branch_count = 1 + static_cast<std::uint32_t>(n % 4);
  p.is_active = true;
  p.is_loaded = n % 2 == 0;
  return p;
}

security::Secret32 root_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 7);
  return security::Secret32(std::span<const std::uint8_t, 32>(k));
}

std::filesystem::path scratch_root() {
  return std::filesystem::temp_directory_path() /
         ("zinq-workspace-sync-bench-" + std::to_string(::getpid()));
}

// A fresh catalog on `executor`: in memory, or over stores in a folder of its own.
WorkspaceCatalog fresh_catalog(const asio::any_io_executor& executor, bool stored) {
  static int opened = 0;
  WorkspaceCatalogOptions options;
  options.executor = executor;
  if (!stored) return open_workspace_catalog_in_memory(options);
  const auto dir = scratch_root() / ("catalog-" + std::to_string(++opened)) / "workspace-catalog";
  std::filesystem::create_directories(dir.parent_path());
  auto opened_catalog = open_workspace_catalog_lmdb(options, dir, root_key());
  if (!opened_catalog) {
    std::fprintf(stderr, "store open failed: %s\n", opened_catalog.error().to_string().c_str());
    std::abort();
  }
  return std::move(*opened_catalog);
}

std::vector<std::uint8_t> frame_of(protocol::MessageType type,
                                   const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(type)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The item payloads of peer `peer`, in the order it sends them.
std::vector<std::vector<std::uint8_t>> item_payloads(int peer) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(kProfilesPerPeer);
  for (int i = 0; i < kProfilesPerPeer; ++i) {
    out.push_back(protocol::encode_workspace_query_stream_item(
        {protocol::RequestId{}, reported_profile(peer * kProfilesPerPeer + i)}));
  }
  return out;
}

// A workspace-query server that answers every request with the same frames, encoded once.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int index) : runtime_(1) {
    auto answer = std::make_shared<std::vector<std::uint8_t>>();
    for (const auto& payload : item_payloads(index)) {
      const auto frame = frame_of(protocol::MessageType::WorkspaceQueryStreamItem, payload);
      answer->insert(answer->end(), frame.begin(), frame.end());
    }
    const auto end = frame_of(
        protocol::MessageType::WorkspaceQueryStreamEnd,
        protocol::encode_workspace_query_stream_end({protocol::RequestId{}, kProfilesPerPeer}));
    answer->insert(answer->end(), end.begin(), end.end());

    endpoint::EndpointOptions options;
    options.secret_key = security::Secret32::random();
    options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    endpoint_.emplace(endpoint::Endpoint::bind(runtime_.executor(), options).value());
    endpoint_->register_handler(kWorkspaceQueryAlpn, std::make_shared<Handler>(std::move(answer)));
    name_ = core::node_name_from_text("peer-" + std::to_string(index)).value();
  }

  [[nodiscard]] protocol::NodeProfile profile() const {
    auto p = protocol::node_profile_new(endpoint_->node_id(), name_);
    const endpoint::EndpointAddr addr{
        endpoint_->node_id(),
        {endpoint::SocketAddr(asio::ip::address_v4::loopback(),
                              endpoint_->bound_addrs().front().port())}};
    p.addr = endpoint::peer_address_from_endpoint_addr(addr);
    p.reachable = true;
    return p;
  }

 private:
  struct Handler final : endpoint::ProtocolHandler {
    explicit Handler(std::shared_ptr<const std::vector<std::uint8_t>> answer)
        : answer(std::move(answer)) {}
    asio::awaitable<void> accept(endpoint::Connection connection) override {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      auto reading = endpoint::read_frame(stream->recv);
      auto request = co_await std::move(reading);
      if (!request) co_return;
      auto writing = stream->send.write_all(*answer);
      if (!co_await std::move(writing)) co_return;
      auto finishing = stream->send.finish();
      (void)co_await std::move(finishing);
      auto closing = connection.closed();
      (void)co_await std::move(closing);
    }
    std::shared_ptr<const std::vector<std::uint8_t>> answer;
  };

  runtime::Runtime runtime_;
  std::optional<endpoint::Endpoint> endpoint_;
  core::NodeName name_ = core::node_name_from_text("peer").value();
};

// A node catalog that lists the scripted peers as reachable and knows nothing else.
asio::awaitable<void> serve_node_catalog(node_catalog::CommandReceiver rx,
                                         std::vector<protocol::NodeProfile> reachable) {
  for (;;) {
    auto receiving = rx.recv();
    auto command = co_await std::move(receiving);
    if (!command) co_return;
    if (auto* list = std::get_if<node_catalog::command::ListReachable>(&*command)) {
      (void)std::move(list->reply).send(reachable);
    } else if (auto* get = std::get_if<node_catalog::command::GetPeer>(&*command)) {
      (void)std::move(get->reply).send(std::nullopt);
    }
  }
}

struct SweepFixture {
  SweepFixture() {
    std::vector<protocol::NodeProfile> reachable;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<ScriptedPeer>(i));
      reachable.push_back(peers.back()->profile());
    }
    endpoint::EndpointOptions options;
    options.secret_key = security::Secret32::random();
    options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    client.emplace(endpoint::Endpoint::bind(rt.executor(), options).value());
    auto [tx, rx] =
        runtime::make_channel<node_catalog::CatalogCommand>(node_catalog::kCommandCapacity);
    nodes.emplace(node_catalog::make_node_catalog(
        std::move(tx), runtime::BroadcastSender<node_catalog::PeerEvent>(
                           node_catalog::kPeerEventCapacity)));
    runtime::spawn_detached(rt.executor(), serve_node_catalog(std::move(rx), std::move(reachable)));
    // 1,000 items and their end marker make a complete answer.
    settings.max_results = kProfilesPerPeer + 1;
  }
  runtime::Runtime rt{2};
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::optional<endpoint::Endpoint> client;
  std::optional<node_catalog::NodeCatalog> nodes;
  WorkspaceSyncSettings settings;
};

// Kept to the end of the process: the peers and their runtimes are not torn down under the
// benchmark library's exit.
SweepFixture& sweep_fixture() {
  static auto* fixture = new SweepFixture;
  return *fixture;
}

asio::awaitable<std::uint64_t> sweep_and_count(WorkspaceCatalog catalog,
                                               node_catalog::NodeCatalog nodes,
                                               endpoint::Endpoint endpoint,
                                               WorkspaceSyncSettings settings) {
  auto sweeping = sweep_all_peers(catalog, std::move(nodes), std::move(endpoint), settings);
  co_await std::move(sweeping);
  // Asked after every fold of the sweep: answered once they are all handled.
  auto counting = catalog.workspace_count();
  co_return co_await std::move(counting);
}

// Returns once the catalog's events channel is closed: its actor, the last sender, has ended.
asio::awaitable<void> until_closed(runtime::BroadcastReceiver<WorkspaceCatalogEvent> events) {
  for (;;) {
    auto receiving = events.recv();
    const auto got = co_await std::move(receiving);
    if (!got && got.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
  }
}

void BM_SweepTenPeers(benchmark::State& state) {
  auto& f = sweep_fixture();
  const bool stored = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<WorkspaceCatalog> catalog(fresh_catalog(f.rt.executor(), stored));
    state.ResumeTiming();
    const auto count =
        f.rt.block_on(sweep_and_count(*catalog, *f.nodes, *f.client, f.settings)).value_or(0);
    if (count != kPeers * kProfilesPerPeer) {
      // No timing call may follow a skip: the benchmark library aborts on one.
      state.SkipWithError("sweep lost profiles");
      break;
    }
    state.PauseTiming();
    // The actor ends, frees its profiles and closes its stores, waited for here: left to the
    // runtime, that ran into the next sweep's timing.
    auto events = subscribe_workspace_events(*catalog);
    catalog.reset();
    f.rt.block_on(until_closed(std::move(events)));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPeers * kProfilesPerPeer);
}
BENCHMARK(BM_SweepTenPeers)
    ->ArgName("stored")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

protocol::WorkspaceHosting hosting_of(const core::WorkspaceId& id, const core::NodeId& node) {
  protocol::WorkspaceHosting h;
  h.workspace_id = id;
  h.node_id = node;
  return h;
}

// One workspace in a hundred is one the peer no longer reports: half of them even (hosted by
// a second node too), half odd (the peer was their only host).
bool left_out(int n) { return n % 200 < 2; }
bool shared(int n) { return n % 2 == 0; }

// Puts back what one reconciliation takes away, or (all) builds the whole catalog.
asio::awaitable<void> restore_hostings(WorkspaceCatalog catalog, int workspaces, core::NodeId peer,
                                       core::NodeId other, bool all) {
  for (int n = 0; n < workspaces; ++n) {
    if (!all && !left_out(n)) continue;
    const auto id = workspace_of(n);
    if (all || !shared(n)) {
      auto upserting = catalog.upsert_workspace(reported_profile(n));
      co_await std::move(upserting);
    }
    auto registering = catalog.register_hosting(hosting_of(id, peer));
    co_await std::move(registering);
    if (all && shared(n)) {
      auto sharing = catalog.register_hosting(hosting_of(id, other));
      co_await std::move(sharing);
    }
  }
  // Answered once every change above is handled.
  auto counting = catalog.workspace_count();
  (void)co_await std::move(counting);
}

void BM_ReconcilePeer(benchmark::State& state) {
  const int workspaces = static_cast<int>(state.range(0));
  const bool stored = state.range(1) != 0;
  auto rt = runtime::Runtime::current_thread();
  auto catalog = fresh_catalog(rt->executor(), stored);
  const auto peer = node_of(2);
  const auto other = node_of(3);
  auto restore = [&](bool all) {
    (void)rt->block_on(restore_hostings(catalog, workspaces, peer, other, all));
  };
  WorkspaceKeySet reported;
  for (int n = 0; n < workspaces; ++n) {
    if (!left_out(n)) reported.insert(workspace_of(n));
  }
  restore(true);
  const auto expected = static_cast<std::uint64_t>(workspaces - static_cast<int>(reported.size()));
  for (auto _ : state) {
    state.PauseTiming();
    auto answer = reported;
    state.ResumeTiming();
    const auto removed =
        rt->block_on(catalog.reconcile_peer_hostings(peer, std::move(answer))).value_or(0);
    if (removed != expected) {
      state.SkipWithError("unexpected removals");
      break;
    }
    state.PauseTiming();
    restore(false);
    state.ResumeTiming();
  }
  state.counters["removed"] = static_cast<double>(expected);
}
BENCHMARK(BM_ReconcilePeer)
    ->ArgNames({"workspaces", "stored"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void dump_payloads() {
  const char* folder = std::getenv("ZINQ_WORKSPACE_SYNC_BENCH_DUMP");
  if (folder == nullptr) return;
  std::ofstream out(std::filesystem::path(folder) / "items.bin", std::ios::binary);
  for (int peer = 0; peer < kPeers; ++peer) {
    for (const auto& payload : item_payloads(peer)) {
      const auto n = static_cast<std::uint32_t>(payload.size());
      const std::array<char, 4> length{static_cast<char>(n), static_cast<char>(n >> 8),
                                       static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
      out.write(length.data(), length.size());
      out.write(reinterpret_cast<const char*>(payload.data()),
                static_cast<std::streamsize>(payload.size()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  dump_payloads();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(scratch_root());
  return 0;
}
