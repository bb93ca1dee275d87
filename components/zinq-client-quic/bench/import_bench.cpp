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

#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/secret.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace {

using namespace zinq;
constexpr std::size_t kImportBytes = 32u << 20;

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

struct ImportFixture {
  ImportFixture() {
    std::string text;
    test_data::StringWriter writer(text);
    (void)test_data::write_lubm_ntriples({0, 1, 0}, writer);
    std::string pattern = (std::filesystem::temp_directory_path() / "zinq-import-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = (dir / "lubm.nt").string();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    for (std::size_t left = kImportBytes; left > 0;) {
      const std::size_t n = std::min(left, text.size());
      std::fwrite(text.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
    endpoint::EndpointOptions o;
    o.secret_key = security::Secret32::random();
    o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
    server.emplace(endpoint::Endpoint::bind(rt.executor(), o).value());
    server->register_handler(std::string(client_quic::kGraphStoreAlpn), std::make_shared<Discarder>());
    addr = endpoint::EndpointAddr{server->node_id(), {server->bound_addrs().front()}};
  }
  runtime::Runtime rt{2};
  std::filesystem::path dir;
  std::string file;
  std::optional<endpoint::Endpoint> server;
  std::optional<endpoint::EndpointAddr> addr;
};

asio::awaitable<bool> import_once(endpoint::EndpointAddr addr, std::string file) {
  auto endpoint = co_await client_quic::build_client_endpoint();
  if (!endpoint) co_return false;
  client_quic::QuicClient client = client_quic::quic_client_new(*endpoint, addr);
  client.owns_endpoint = true;
  client.workspace_id = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  client_quic::CommandOutput output;
  const client_quic::ClientNodeCommand import = client_quic::ClientImport{file, std::nullopt, std::nullopt};
  auto imported = co_await client_quic::run_client_node_command(import, client, output);
  const bool ok = imported.has_value();
  { auto released = std::move(client); }
  (void)co_await client_quic::await_endpoint_closes(std::chrono::milliseconds(2000));
  co_return ok;
}

// Kept to the end of the process, as the query fixture is; only its file goes at exit.
ImportFixture& import_fixture() {
  static ImportFixture* f = [] {
    auto* made = new ImportFixture;
    static const std::filesystem::path dir = made->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return made;
  }();
  return *f;
}

void BM_ImportToDiscardingNode(benchmark::State& state) {
  auto& f = import_fixture();
  for (auto _ : state) {
    if (!f.rt.block_on(import_once(*f.addr, f.file)).value_or(false)) state.SkipWithError("import failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
}
BENCHMARK(BM_ImportToDiscardingNode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same body on a client whose connection is open already (one import before timing), as
// the endpoint's one-stream figure is taken on a connection made beforehand.
asio::awaitable<bool> import_on(client_quic::QuicClient& client, std::string file) {
  const client_quic::ClientNodeCommand import = client_quic::ClientImport{file, std::nullopt, std::nullopt};
  client_quic::CommandOutput output;
  auto imported = co_await client_quic::run_client_node_command(import, client, output);
  co_return imported.has_value();
}

void BM_ImportOnOpenConnection(benchmark::State& state) {
  auto& f = import_fixture();
  auto endpoint = f.rt.block_on(client_quic::build_client_endpoint()).value();
  if (!endpoint) {
    state.SkipWithError("no client endpoint");
    return;
  }
  std::optional<client_quic::QuicClient> client(client_quic::quic_client_new(*endpoint, *f.addr));
  client->owns_endpoint = true;
  client->workspace_id = "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";
  if (!f.rt.block_on(import_on(*client, f.file)).value_or(false)) state.SkipWithError("import failed");
  for (auto _ : state) {
    if (!f.rt.block_on(import_on(*client, f.file)).value_or(false)) state.SkipWithError("import failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImportBytes));
  client.reset();
  (void)f.rt.block_on(client_quic::await_endpoint_closes(std::chrono::milliseconds(2000)));
}
BENCHMARK(BM_ImportOnOpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
