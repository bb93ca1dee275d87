// A node's side of the custody service for the program tests: it finds the service through the
// local discovery socket, dials it with the node key given on the command line and puts, reads
// back or drops numbered blocks of one workspace, 64 requests in flight.
//
//   custody_load <secret-hex> whoami              prints the node's did:key
//   custody_load <secret-hex> put <n> <ack-file>  puts blocks 0..n-1; appends each
//                                                  acknowledged number to <ack-file>
//   custody_load <secret-hex> check <ack-file>    every number in <ack-file> reads back exact
//   custody_load <secret-hex> drop                drops the workspace; prints the count
//   custody_load <secret-hex> flood <streams>     on one connection, that many streams at once
//                                                  each announce a request frame of the largest
//                                                  size and send all of it; prints how many
//                                                  were answered NODE_NOT_ALLOWED
//
// Block i is 4 KiB to 64 KiB of bytes drawn from a generator seeded with i. Exit status 0 when
// everything asked for succeeded, 1 otherwise (the first failure on standard error).

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "zinq/core/blake3.hpp"
#include "zinq/custodian_client/roundtrip.hpp"
#include "zinq/custodian_client/quic_transport.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/protocol/records/custody.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/security/curve25519.hpp"
#include "zinq/runtime/spawn.hpp"
#include "zinq/runtime/time.hpp"

namespace {

using namespace zinq;

constexpr const char* kWorkspace = "urn:zinq:workspace:5e1f0c2a-8d3b-4c7e-9f60-1a2b3c4d5e6f";
constexpr int kInFlight = 64;

std::vector<std::uint8_t> block(std::uint64_t i) {
  std::mt19937_64 gen(i + 1);
  const std::size_t size = 4096 + gen() % (64 * 1024 - 4096 + 1);
  std::vector<std::uint8_t> out(size);
  for (std::size_t k = 0; k < size; k += 8) {
    const std::uint64_t word = gen();
    for (std::size_t b = 0; b < 8 && k + b < size; ++b) {
      out[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  return out;
}

std::optional<security::Secret32> parse_secret(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return security::Secret32(bytes);
}

struct Run {
  std::shared_ptr<custodian_client::QuicCustodyTransport> transport;
  core::WorkspaceId workspace = core::parse_workspace_id(kWorkspace).value();
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string first_failure;

  void fail(std::string text) {
    std::lock_guard lock(mu);
    if (!failed.exchange(true)) first_failure = std::move(text);
  }
};

asio::awaitable<void> put_worker(Run& run, std::uint64_t count, std::FILE* ack) {
  for (;;) {
    const std::uint64_t i = run.next++;
    if (i >= count || run.failed) co_return;
    auto data = block(i);
    const auto cid = core::blake3(data);
    // Arguments are made before the co_await: GCC 12 mishandles temporaries inside it.
    core::WorkspaceId workspace = run.workspace;
    std::string wallet;
    auto done = co_await run.transport->put(cid, std::move(data), std::move(workspace),
                                            std::move(wallet));
    if (!done) {
      run.fail("put " + std::to_string(i) + ": " + done.error().to_string());
      co_return;
    }
    std::lock_guard lock(run.mu);
    std::fprintf(ack, "%llu\n", static_cast<unsigned long long>(i));
    std::fflush(ack);
  }
}

asio::awaitable<void> check_worker(Run& run, const std::vector<std::uint64_t>& numbers) {
  for (;;) {
    const std::uint64_t k = run.next++;
    if (k >= numbers.size() || run.failed) co_return;
    auto data = block(numbers[k]);
    const auto cid = core::blake3(data);
    core::WorkspaceId workspace = run.workspace;
    auto got = co_await run.transport->get(cid, std::move(workspace));
    if (!got) {
      run.fail("get " + std::to_string(numbers[k]) + ": " + got.error().to_string());
    } else if (!*got) {
      run.fail("get " + std::to_string(numbers[k]) + ": absent");
    } else if (**got != data) {
      run.fail("get " + std::to_string(numbers[k]) + ": other bytes");
    }
  }
}

// One stream of the flood: the largest frame announced and sent whole (the service may stop
// the stream meanwhile), then its answer read. True when the answer is NODE_NOT_ALLOWED.
asio::awaitable<bool> flood_stream(endpoint::Connection connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return false;
  const std::uint32_t length = protocol::MAX_FRAME_SIZE;
  std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(length >> 24),
                                      static_cast<std::uint8_t>(length >> 16),
                                      static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(length),
                                      static_cast<std::uint8_t>(protocol::MessageType::CustodyRequest)};
  bool sending = static_cast<bool>(co_await stream->send.write_all(header));
  const std::vector<std::uint8_t> chunk(256 * 1024, 0xA5);
  for (std::size_t sent = 1; sending && sent < length; sent += chunk.size()) {
    const std::size_t n = std::min<std::size_t>(chunk.size(), length - sent);
    sending = static_cast<bool>(
        co_await stream->send.write_all(std::span<const std::uint8_t>(chunk.data(), n)));
  }
  if (sending) (void)co_await stream->send.finish();
  auto answer = co_await runtime::timeout(std::chrono::seconds(30),
                                          endpoint::read_frame(stream->recv));
  if (!answer || !*answer) co_return false;
  auto response = protocol::decode_custody_response((*answer)->payload);
  if (!response) co_return false;
  const auto* error = std::get_if<protocol::CustodyResponse::Error>(&response->value);
  co_return error != nullptr && error->code == "NODE_NOT_ALLOWED";
}

asio::awaitable<int> main_task(std::vector<std::string> args, security::Secret32 secret) {
  auto executor = co_await asio::this_coro::executor;
  endpoint::EndpointOptions options;
  options.secret_key = secret;
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  options.transport.initial_rtt = std::chrono::milliseconds(10);
  auto ep = endpoint::Endpoint::bind(executor, options);
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().to_string().c_str());
    co_return 1;
  }
  std::optional<protocol::NodeProfile> found;
  discovery_socket::DiscoveryOptions discovery;
  auto sockets = co_await discovery_socket::discover_local_nodes(std::move(discovery));
  for (const auto& socket : sockets) {
    if (socket.kind == discovery_socket::DiscoverySocketKind::Zivurerav) found = socket.profile;
  }
  if (!found) {
    std::fprintf(stderr, "no custody service on the discovery socket\n");
    co_return 1;
  }
  Run run;
  run.transport = std::make_shared<custodian_client::QuicCustodyTransport>(
      *ep, endpoint::dial_addr_of_profile(*found));
  int status = 0;
  if (args[0] == "put") {
    std::FILE* ack = std::fopen(args.at(2).c_str(), "a");
    std::vector<runtime::JoinHandle<void>> workers;
    const std::uint64_t count = std::stoull(args.at(1));
    for (int w = 0; w < kInFlight; ++w) {
      workers.push_back(runtime::spawn(executor, put_worker(run, count, ack)));
    }
    for (auto& w : workers) (void)co_await w.join();
    std::fclose(ack);
  } else if (args[0] == "check") {
    std::vector<std::uint64_t> numbers;
    std::ifstream in(args.at(1));
    for (std::uint64_t n; in >> n;) numbers.push_back(n);
    std::vector<runtime::JoinHandle<void>> workers;
    for (int w = 0; w < kInFlight; ++w) {
      workers.push_back(runtime::spawn(executor, check_worker(run, numbers)));
    }
    for (auto& w : workers) (void)co_await w.join();
    if (!run.failed) std::printf("%zu blocks read back\n", numbers.size());
  } else if (args[0] == "flood") {
    auto connection = co_await run.transport->connect();
    if (!connection) {
      run.fail(connection.error().to_string());
    } else {
      std::vector<runtime::JoinHandle<bool>> streams;
      for (int k = 0, n = std::stoi(args.at(1)); k < n; ++k) {
        streams.push_back(runtime::spawn(executor, flood_stream(*connection)));
      }
      int refused = 0;
      for (auto& stream : streams) {
        auto r = co_await stream.join();
        refused += r && *r ? 1 : 0;
      }
      std::printf("%d\n", refused);
    }
  } else if (args[0] == "drop") {
    // The node's own drop, as a deletion sends it.
    auto dropping = run.transport->drop_workspace(run.workspace);
    auto dropped = co_await std::move(dropping);
    if (!dropped) {
      run.fail(dropped.error().to_string());
    } else {
      std::printf("%llu\n", static_cast<unsigned long long>(*dropped));
    }
  }
  if (run.failed) {
    std::fprintf(stderr, "%s\n", run.first_failure.c_str());
    status = 1;
  }
  co_await ep->shutdown();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <secret-hex> whoami|put|check|drop ...\n", argv[0]);
    return 2;
  }
  auto secret = parse_secret(argv[1]);
  if (!secret) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args[0] == "whoami") {
    std::printf("%s\n", zinq::core::node_id_from_bytes(
                            zinq::security::ed25519_public_key(*secret)).value().did().c_str());
    return 0;
  }
  zinq::runtime::Runtime rt(4);
  auto status = rt.block_on(main_task(std::move(args), *secret));
  return status ? *status : 1;
}
