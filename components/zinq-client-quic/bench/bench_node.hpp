// What the client's benchmarks share: a node on 127.0.0.1 with one handler, the handler that
// answers each query with the frames recorded for its text, one client command run as the
// `zinq` program runs it (client endpoint, connect, the command, endpoint closed), and a
// scratch folder that a failed setup does not leave behind.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zinq/client_quic/client_commands.hpp"
#include "zinq/client_quic/endpoints.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/statement.hpp"
#include "zinq/security/secret.hpp"

namespace zinq::client_quic::bench {

inline constexpr std::string_view kBenchWorkspace =
    "urn:zinq:workspace:6f0c2d7e-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// The scratch folder alive now, which fail() removes: std::exit runs no destructors.
inline std::filesystem::path& live_scratch() {
  static std::filesystem::path path;
  return path;
}

[[noreturn]] inline void fail(std::string_view bench, const std::string& what) {
  std::cerr << bench << ": " << what << "\n";
  if (!live_scratch().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(live_scratch(), ignored);
  }
  std::exit(1);
}

// A fresh folder under the temporary directory, removed when the guard goes or fail() runs.
class ScratchDir {
 public:
  ScratchDir(std::string_view bench, std::string_view prefix) {
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    if (error) fail(bench, "no temporary directory: " + error.message());
    std::string pattern = (temp / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail(bench, "no temporary folder under " + temp.string());
    }
    path_ = pattern;
    live_scratch() = path_;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (live_scratch() == path_) live_scratch().clear();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A node bound to an ephemeral port of 127.0.0.1 with `handler` on `alpn`.
inline std::pair<endpoint::Endpoint, endpoint::EndpointAddr> bind_local_node(
    const asio::any_io_executor& executor, std::string_view alpn,
    std::shared_ptr<endpoint::ProtocolHandler> handler) {
  endpoint::EndpointOptions o;
  o.secret_key = security::Secret32::random();
  o.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  auto server = endpoint::Endpoint::bind(executor, o).value();
  server.register_handler(std::string(alpn), std::move(handler));
  endpoint::EndpointAddr addr{server.node_id(), {server.bound_addrs().front()}};
  return {std::move(server), std::move(addr)};
}

// Answers each statement request with the frames recorded for its query text; an unknown
// text gets nothing.
class TextReplayer final : public endpoint::ProtocolHandler {
 public:
  using Answers = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;
  explicit TextReplayer(std::shared_ptr<const Answers> answers) : answers_(std::move(answers)) {}
  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto s = co_await connection.accept_bi();
      if (!s) co_return;
      auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, serve(answers_, std::move(*s)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<const Answers> answers,
                                     endpoint::BiStream s) {
    auto frame = co_await endpoint::read_frame(s.recv);
    if (!frame || frame->type != protocol::MessageType::StatementRequest) co_return;
    auto request = protocol::decode<protocol::StatementRequest>(frame->payload);
    if (!request) co_return;
    if (auto it = answers->find(request->query); it != answers->end()) {
      (void)co_await s.send.write_all(it->second);
    }
    (void)co_await s.send.finish();
  }
  std::shared_ptr<const Answers> answers_;
};

// A client of `addr` on `endpoint`, which it closes when it goes.
inline QuicClient bench_client(endpoint::Endpoint endpoint, endpoint::EndpointAddr addr) {
  QuicClient client = quic_client_new(std::move(endpoint), std::move(addr));
  client.owns_endpoint = true;
  client.workspace_id = std::string(kBenchWorkspace);
  return client;
}

// One command on a client of its own, printing to `out` (stdout when null): whether it
// succeeded. Its arguments are taken by value, as a coroutine's must be.
inline asio::awaitable<bool> run_on_new_client(endpoint::EndpointAddr addr,
                                               ClientNodeCommand command, std::FILE* out) {
  auto endpoint = co_await build_client_endpoint();
  if (!endpoint) co_return false;
  QuicClient client = bench_client(std::move(*endpoint), std::move(addr));
  CommandOutput output;
  if (out != nullptr) output.out = out;
  auto call = run_client_node_command(command, client, output);
  auto done = co_await std::move(call);
  const bool ok = done.has_value();
  { auto released = std::move(client); }
  auto closes = await_endpoint_closes(std::chrono::milliseconds(2000));
  (void)co_await std::move(closes);
  co_return ok;
}

}  // namespace zinq::client_quic::bench
