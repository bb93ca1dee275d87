// The import over QUIC into a node that throws the bytes away: BM_ImportToDiscardingNode runs
// the whole `import` body (client endpoint, connect, request, the file in 64 KiB chunks,
// finish, the answer, endpoint closed), BM_ImportOnOpenConnection the same body on a client
// connected already (request, chunks, finish, answer), both on a
// 32 MiB N-Triples file (LUBM-1 text over and over, in the page cache after the first run)
// against an in-process node on 127.0.0.1 that reads the stream to its end and answers
// success. bytes_per_second is the file's bytes over the call; import_compare.sh sets both
// beside the endpoint's own one-stream figure (zinq-endpoint-bench's BM_OneStream, the same
// 32 MiB on one stream of a connection made beforehand) run in the same script.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_node.hpp"
#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;
namespace cb = client_quic::bench;
constexpr std::size_t kImportBytes = 32u << 20;

[[noreturn]] void fail(const std::string& what) { cb::fail("import bench", what); }

// Reads the request frame and then every byte after it into one reused buffer, and answers
// success once the upload ends.
class Discarder final : public endpoint::ProtocolHandler {
 public:
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*s)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> serve(endpoint::BiStream s) {
    auto request = co_await endpoint::read_frame(s.recv);
    if (!request || request->type != protocol::MessageType::GraphStoreRequest) co_return;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto n = co_await s.recv.read_some(buffer);
      if (!n || *n == 0) break;
    }
    protocol::GraphStoreResponse answer;
    answer.success = true;
    answer.quad_count = 0;
    auto frame = protocol::encode_frame(protocol::MessageType::GraphStoreResponse, answer).value();
    (void)co_await s.send.write_all(frame);
    (void)co_await s.send.finish();
  }
};

// LUBM-1 text over and over, kImportBytes in all.
void write_import_file(const std::string& path) {
  std::string text;
  test_data::StringWriter writer(text);
  if (!test_data::write_lubm_ntriples({0, 1, 0}, writer)) fail("the generator failed");
  if (text.empty()) fail("the generator wrote nothing");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot create " + path);
  for (std::size_t left = kImportBytes; left > 0;) {
    const std::size_t n = std::min(left, text.size());
    if (std::fwrite(text.data(), 1, n, f) != n) fail("short write to " + path);
    left -= n;
  }
  if (std::fclose(f) != 0) fail("cannot write " + path);
  std::error_code error;
  if (std::filesystem::file_size(path, error) != kImportBytes || error) {
    fail(path + " is not " + std::to_string(kImportBytes) + " bytes");
  }
}

struct ImportFixture {
  ImportFixture()
      : dir("import bench", "zinq-import-bench"), file((dir.path() / "lubm.nt").string()) {
    write_import_file(file);
    auto [node, node_addr] = cb::bind_local_node(rt.executor(), client_quic::kGraphStoreAlpn,
                                                 std::make_shared<Discarder>());
    server.emplace(std::move(node));
    addr = std::move(node_addr);
  }
  runtime::Runtime rt{2};
  cb::ScratchDir dir;
  std::string file;
  std::optional<endpoint::Endpoint> server;
  std::optional<endpoint::EndpointAddr> addr;
};

client_quic::ClientNodeCommand import_command(const std::string& file) {
  return client_quic::ClientImport{file, std::nullopt, std::nullopt};
}

// Kept to the end of the process, as the query fixture is; only its file goes at exit.
ImportFixture& import_fixture() {
  static ImportFixture* f = [] {
    auto* made = new ImportFixture;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(cb::live_scratch(), ignored);
    });
    return made;
  }();
  return *f;
}

void BM_ImportToDiscardingNode(benchmark::State& state) {
  auto& f = import_fixture();
  const auto import = import_command(f.file);
  for (auto _ : state) {
    if (!f.rt.block_on(cb::run_on_new_client(*f.addr, import, nullptr)).value_or(false)) {
      state.SkipWithError("import failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
}
BENCHMARK(BM_ImportToDiscardingNode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same body on a client whose connection is open already (one import before timing), as
// the endpoint's one-stream figure is taken on a connection made beforehand.
asio::awaitable<bool> import_on(client_quic::QuicClient& client, std::string file) {
  const auto import = import_command(file);
  client_quic::CommandOutput output;
  auto call = client_quic::run_client_node_command(import, client, output);
  auto imported = co_await std::move(call);
  co_return imported.has_value();
}

void BM_ImportOnOpenConnection(benchmark::State& state) {
  auto& f = import_fixture();
  auto endpoint = f.rt.block_on(client_quic::build_client_endpoint()).value();
  if (!endpoint) {
    state.SkipWithError("no client endpoint");
    return;
  }
  std::optional<client_quic::QuicClient> client(cb::bench_client(*endpoint, *f.addr));
  if (!f.rt.block_on(import_on(*client, f.file)).value_or(false)) {
    state.SkipWithError("import failed");
  } else {
    for (auto _ : state) {
      if (!f.rt.block_on(import_on(*client, f.file)).value_or(false)) {
        state.SkipWithError("import failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
  client.reset();
  (void)f.rt.block_on(client_quic::await_endpoint_closes(std::chrono::milliseconds(2000)));
}
BENCHMARK(BM_ImportOnOpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
