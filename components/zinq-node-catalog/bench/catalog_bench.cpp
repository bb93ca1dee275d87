// The catalog stores at the sizes the catalogs reach: 10,000 peer entries and 10,000
// workspace profiles put one write transaction each and loaded whole; and the node-query item
// read as the catalog's clients read it. With ZINQ_CATALOG_BENCH_DUMP set to a folder, the
// sample records are written there so that bench/catalog_compare.sh can run the same work in
// Python (python3-lmdb, python3-nacl, python3-cbor2).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zinq/node_catalog/store.hpp>
#include <zinq/protocol/records/node_query.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/workspace_catalog/store.hpp>

#include "catalog_bench_support.hpp"

namespace {

using namespace zinq;

using node_catalog::bench::bench_key;
using node_catalog::bench::kRecords;
using node_catalog::bench::node_ids;
using node_catalog::bench::scratch;

// `i` must lie in 0 to kRecords - 1, because it indexes `node_ids()` unchecked. Only the id, the
// name and the heartbeat number change with `i`; everything else is constant, so the records stay
// close to one size and two calls with the same `i` describe the same peer.
node_catalog::NodeEntry entry_of(int i) {
  const auto& id = node_ids()[static_cast<std::size_t>(i)];
  auto profile = protocol::node_profile_new(id, core::node_name_from_text("node-" + std::to_string(i)).value());
  profile.up_since = protocol::parse_instant("2026-12-17T11:13:56Z").value();
  profile.binary_version = "0.12.3";
  profile.capabilities = {protocol::Capability::Sparql, protocol::Capability::Gql};
  profile.supported_alpns = {"zinq/sparql/1", "zinq/node-query/1"};
  return node_catalog::NodeEntry{.profile = std::move(profile),
                                 .last_rtt = node_catalog::RttDuration{0, 1'500'000},
                                 .last_heartbeat_seq = static_cast<std::uint64_t>(i),
                                 .path_type = node_catalog::PathType::Direct};
}

// The index becomes the first eight hex digits of the id, so each `i` gives a distinct key: 10
// gives `0000000a` and 9,999 gives `0000270f`. The text is 19 characters of prefix and 36 of UUID,
// 55 in all, which fits the 64-byte buffer with its terminator.
protocol::WorkspaceProfile profile_of(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "urn:zinq:workspace:%08x-0000-4000-8000-000000000000", i);
  protocol::WorkspaceProfile p;
  p.workspace_id = core::parse_workspace_id(id).value();
  p.name = core::workspace_name_from_text("workspace " + std::to_string(i)).value();
  p.owner_dids = {node_ids()[0].did()};
  p.member_count = 3;
  // Varies the number from record to record: 0 for the first, 69,993 for the last.
  p.page_count = static_cast<std::uint64_t>(i) * 7;
  p.last_seen = protocol::parse_instant("2026-12-17T11:13:56.120Z").value();
  p.is_active = true;
  return p;
}

// Does nothing unless the variable is set. The folder has to exist already, since opening a stream
// creates a file but no directories.
void dump_samples() {
  const char* folder = std::getenv("ZINQ_CATALOG_BENCH_DUMP");
  if (folder == nullptr) return;
  std::ofstream peers(std::filesystem::path(folder) / "peers.bin", std::ios::binary);
  std::ofstream profiles(std::filesystem::path(folder) / "profiles.bin", std::ios::binary);
  // Writes one record as key length, key, value length, value, with both lengths as four bytes in
  // the machine's own byte order. No record count is written, so a reader goes on until the file
  // ends. A 55-byte key with a 200-byte value takes 4 + 55 + 4 + 200 = 263 bytes.
  auto frame = [](std::ofstream& out, const std::string& key, const std::vector<std::uint8_t>& value) {
    const std::uint32_t k = key.size(), v = value.size();
    out.write(reinterpret_cast<const char*>(&k), 4);
    out.write(key.data(), k);
    out.write(reinterpret_cast<const char*>(&v), 4);
    out.write(reinterpret_cast<const char*>(value.data()), v);
  };
  for (int i = 0; i < kRecords; ++i) {
    frame(peers, node_ids()[static_cast<std::size_t>(i)].did(), node_catalog::encode_node_entry(entry_of(i)));
    std::vector<std::uint8_t> bytes;
    protocol::encode_workspace_profile(profile_of(i), bytes);
    frame(profiles, profile_of(i).workspace_id.urn(), bytes);
  }
  std::ofstream item(std::filesystem::path(folder) / "item.cbor", std::ios::binary);
  // The same request id and profile as in BM_DecodeNodeQueryItem, so both programs decode equal
  // input. It is the file's only item and gets no length in front.
  const auto bytes = protocol::encode_node_query_stream_item(protocol::RequestId{}, entry_of(1).profile);
  item.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void BM_PutNodeEntries10000(benchmark::State& state) {
  std::vector<node_catalog::NodeEntry> entries;
  // Built ahead of the loop, so that neither making the records nor deriving the node keys on the
  // first `node_ids()` call is timed.
  for (int i = 0; i < kRecords; ++i) entries.push_back(entry_of(i));
  for (auto _ : state) {
    state.PauseTiming();
    // `scratch` deletes what the previous iteration may have left, so every round inserts into a
    // new store instead of overwriting records.
    const auto dir = scratch("peers-put");
    auto key = bench_key();
    auto store = node_catalog::NodeCatalogStore::open(dir, key).value();
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      if (!store->put_peer(node_ids()[static_cast<std::size_t>(i)], entries[static_cast<std::size_t>(i)])) {
        state.SkipWithError("put failed");
      }
    }
    state.PauseTiming();
    // Lets go of the store before its folder is deleted, still with the clock stopped.
    store.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
// The count is fixed because one iteration is already 10,000 writes; three make 30,000 items.
BENCHMARK(BM_PutNodeEntries10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadAllPeers10000(benchmark::State& state) {
  const auto dir = scratch("peers-load");
  auto key = bench_key();
  auto store = node_catalog::NodeCatalogStore::open(dir, key).value();
  // Results are dropped here because the size check in the loop notices a missing record. That
  // check relies on the node ids being distinct, as a repeated id would leave fewer than kRecords
  // entries.
  for (int i = 0; i < kRecords; ++i) (void)store->put_peer(node_ids()[static_cast<std::size_t>(i)], entry_of(i));
  for (auto _ : state) {
    auto all = store->load_all_peers();
    if (!all || all->size() != kRecords) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadAllPeers10000)->Unit(benchmark::kMillisecond);

void BM_PutWorkspaceProfiles10000(benchmark::State& state) {
  std::vector<protocol::WorkspaceProfile> profiles;
  for (int i = 0; i < kRecords; ++i) profiles.push_back(profile_of(i));
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = scratch("ws-put");
    auto store = workspace_catalog::open_workspace_store(dir, bench_key()).value();
    state.ResumeTiming();
    for (const auto& p : profiles) {
      if (!store.put_workspace(p.workspace_id, p)) state.SkipWithError("put failed");
    }
    // This store is held by value and has no `reset`, so it is moved into a local that ends at the
    // closing brace, ahead of the folder's removal.
    state.PauseTiming();
    { auto gone = std::move(store); }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PutWorkspaceProfiles10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadAllWorkspaces10000(benchmark::State& state) {
  const auto dir = scratch("ws-load");
  {
    // The filling store lives only in this block, so it is gone before the folder is opened again
    // for the timed loads.
    auto store = workspace_catalog::open_workspace_store(dir, bench_key()).value();
    for (int i = 0; i < kRecords; ++i) (void)store.put_workspace(profile_of(i).workspace_id, profile_of(i));
  }
  auto store = workspace_catalog::open_workspace_store(dir, bench_key()).value();
  for (auto _ : state) {
    auto all = store.load_all_workspaces();
    if (!all || all->size() != kRecords) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadAllWorkspaces10000)->Unit(benchmark::kMillisecond);

void BM_DecodeNodeQueryItem(benchmark::State& state) {
  // Encoded once outside the loop, which leaves only decoding in the measured time.
  const auto bytes = protocol::encode_node_query_stream_item(protocol::RequestId{}, entry_of(1).profile);
  for (auto _ : state) {
    auto item = protocol::decode_node_query_stream_item(bytes);
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeNodeQueryItem);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are parsed, so the samples are written whichever benchmarks are
  // selected.
  dump_samples();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each benchmark removes just its own subfolder; this takes away the shared root. The early
  // return above needs no such step, as no benchmark has run by then.
  std::filesystem::remove_all(node_catalog::bench::scratch_root());
  return 0;
}
