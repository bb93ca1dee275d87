// Adding a wallet to a store that holds 100 (lock, load with the age key, one age encryption,
// the whole file written atomically) beside fs_write_atomic of the same bytes, the floor that
// any durable rewrite of the file pays. The store file is put back to its 100 wallets between
// iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zinq/fs/file_ops.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/wallet_store/wallet_store.hpp"

namespace {

using namespace zinq;

const std::string kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

core::WorkspaceId wallet_urn(unsigned tag, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "urn:zinq:wallet:%08x-0000-4000-8000-%012d", tag, i);
  return core::parse_workspace_id(text).value();
}

struct Home {
  Home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-wallet-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    env = node_identity::SnapshotEnv({{"HOME", root.string()}, {"ZINQ_CONFIG_DIR", (root / "config").string()}}, root);
    for (int i = 0; i < 100; ++i) {
      (void)wallet_store::wallet_store_add_if_absent(env, {wallet_urn(1, i), "w" + std::to_string(i), "did:key:z6Mk", kPhrase});
    }
    file = wallet_store::wallet_store_path(env).value();
    hundred = fs::blocking::fs_read_to_string(file).value().value();
  }
  ~Home() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
  node_identity::SnapshotEnv env;
  std::filesystem::path file;
  std::string hundred;
};

void BM_WalletStoreAddIfAbsent100(benchmark::State& state) {
  Home home;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)fs::blocking::fs_write_atomic(home.file, fs::as_bytes(home.hundred), fs::FileSecrecy::Secret);
    state.ResumeTiming();
    auto added = wallet_store::wallet_store_add_if_absent(home.env, {wallet_urn(2, i++), "new", "did:key:z6Mk", kPhrase});
    if (!added || !*added) state.SkipWithError("not added");
  }
}
BENCHMARK(BM_WalletStoreAddIfAbsent100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FsWriteAtomicSameBytes(benchmark::State& state) {
  Home home;
  (void)wallet_store::wallet_store_add_if_absent(home.env, {wallet_urn(2, 0), "new", "did:key:z6Mk", kPhrase});
  const std::string hundred_and_one = fs::blocking::fs_read_to_string(home.file).value().value();
  for (auto _ : state) {
    auto written = fs::blocking::fs_write_atomic(home.file, fs::as_bytes(hundred_and_one), fs::FileSecrecy::Secret);
    if (!written) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_FsWriteAtomicSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
