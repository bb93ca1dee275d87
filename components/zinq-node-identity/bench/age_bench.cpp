// The age format in process: decrypting and encrypting a 1 MiB payload, and loading an env
// file whose secret is age-encrypted. bench/compare.sh sets the whole-process decrypter
// beside `age -d`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <zinq/node_identity/age.hpp>
#include <zinq/node_identity/env_file.hpp>

namespace {

using namespace zinq::node_identity;

// Fills the buffer from the index alone, so every run works on the same bytes. The product is
// shifted right by 13 and cut to its low eight bits: index 0 gives 0 and index 1 gives 187.
std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return out;
}

void BM_AgeDecrypt1MiB(benchmark::State& state) {
  const auto id = age::AgeIdentity::generate();
  const std::vector<age::AgeIdentity> ids{id};
  // Key generation and sealing stay outside the timed loop; value() throws if sealing fails, so
  // the loop never starts without a sealed file.
  const auto sealed = age::encrypt(payload(1 << 20), std::vector{id.recipient}).value();
  for (auto _ : state) {
    auto plain = age::decrypt(sealed, ids);
    benchmark::DoNotOptimize(plain);
  }
  // Counts plaintext bytes, 1048576 per iteration, not the larger sealed size, so the rate
  // compares directly with the encrypt benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_AgeDecrypt1MiB)->Unit(benchmark::kMicrosecond);

void BM_AgeEncrypt1MiB(benchmark::State& state) {
  const auto id = age::AgeIdentity::generate();
  const auto plain = payload(1 << 20);
  for (auto _ : state) {
    auto sealed = age::encrypt(plain, std::vector{id.recipient});
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_AgeEncrypt1MiB)->Unit(benchmark::kMicrosecond);

// A three-line identity env file with one encrypted secret: read, parse, decrypt.
void BM_EnvFileLoadEncryptedSecret(benchmark::State& state) {
  namespace stdfs = std::filesystem;
  const stdfs::path dir = stdfs::temp_directory_path() / ("zinq-age-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  // Points the configuration directory inside the per-process scratch directory, which keeps the
  // user's own configuration out of the run and lets the final remove_all clear both.
  SnapshotEnv env({{"ZINQ_CONFIG_DIR", (dir / "config").string()}}, dir);
  auto loader = EnvFileLoader::open(env, EnvFileLoader::Mode::Write).value();
  const auto file = dir / ".env.node1";
  (void)set_env_file_var(loader, "ZINQ_NODE_ID", "did:key:z6MktwupdmLXVVqTzCw4i46r4uGyosGXRnR3XjN4Zq7oMMsw", file);
  (void)set_env_file_var(loader, "ZINQ_NODE_NAME", "bench", file);
  (void)set_env_file_var(loader, "ZINQ_NODE_SECRET", std::string(64, 'a'), file);
  // Only load is timed; the three writes that build the file happen once, through the same loader.
  for (auto _ : state) {
    auto vars = loader.load(file);
    benchmark::DoNotOptimize(vars);
  }
  stdfs::remove_all(dir);
}
BENCHMARK(BM_EnvFileLoadEncryptedSecret)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
