// One graph-store GET from a serving node on 127.0.0.1, for bench/gsp_get_compare.sh:
//
//   zinq-host-gsp-get --port P --node-key-file F --token-file T --workspace W
//                     [--graph IRI] [--accept MEDIA] [--out FILE] [--head]
//
// dials the node named by the secret key in F (64 hex digits) with a fresh key of its own,
// sends a Get with the session token in T (the caller is the session's user), skips
// heartbeats, reads the answer and then the body to the end of the stream. The body goes to
// FILE when given, else is counted and dropped. `--head` sends a Head instead (no body).
// Prints one line:
//   "bytes <n> seconds <s>"
// where the seconds run from the request's first byte to the body's end. An answered failure
// prints "ERROR <code>: <error>" on standard error with status 3; a transport failure or a
// body ended by a reset, status 4.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <zinq/core/hex_key.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/graph_store.hpp>
#include <zinq/protocol/records/results.hpp>
#include <zinq/runtime/runtime.hpp>

namespace {

using namespace zinq;  // NOLINT

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

struct Options {
  std::uint16_t port = 0;
  std::string node_key_file;
  std::string token_file;
  std::string workspace;
  std::optional<std::string> graph;
  std::string accept = "application/n-triples";
  std::optional<std::string> out;
  bool head = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  if (argc > 1 && std::string(argv[argc - 1]) == "--head") {
    o.head = true;
    --argc;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") {
      o.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (key == "--node-key-file") {
      o.node_key_file = value;
    } else if (key == "--token-file") {
      o.token_file = value;
    } else if (key == "--workspace") {
      o.workspace = value;
    } else if (key == "--graph") {
      o.graph = value;
    } else if (key == "--accept") {
      o.accept = value;
    } else if (key == "--out") {
      o.out = value;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 1 || o.port == 0 || o.node_key_file.empty() || o.token_file.empty() ||
      o.workspace.empty()) {
    return std::nullopt;
  }
  return o;
}

asio::awaitable<int> get(endpoint::Endpoint ep, endpoint::EndpointAddr node, const Options& o,
                         std::string token) {
  protocol::GraphStoreRequest request;
  request.operation = o.head ? protocol::GraphStoreOperation::Head
                             : protocol::GraphStoreOperation::Get;
  request.graph_iri = o.graph;
  request.content_type = o.accept;
  request.session_token = std::move(token);
  request.workspace_id = o.workspace;
  auto frame = protocol::encode_frame(protocol::MessageType::GraphStoreRequest, request);
  if (!frame) co_return 4;
  const std::vector<std::uint8_t> bytes = std::move(*frame);

  auto connected = co_await ep.connect(node, "zinq/graph-store/1");
  if (!connected) {
    std::cerr << "connect: " << connected.error().to_string() << "\n";
    co_return 4;
  }
  endpoint::Connection conn = std::move(*connected);
  const auto start = std::chrono::steady_clock::now();
  auto stream = co_await conn.open_bi();
  if (!stream) co_return 4;
  if (!co_await stream->send.write_all(bytes)) co_return 4;
  (void)co_await stream->send.finish();
  std::optional<protocol::GraphStoreResponse> response;
  while (!response) {
    auto read = co_await endpoint::read_frame(stream->recv);
    if (!read) {
      std::cerr << "transport: " << read.error().message << "\n";
      co_return 4;
    }
    if (read->type == protocol::MessageType::Heartbeat) continue;
    if (read->type != protocol::MessageType::GraphStoreResponse) {
      std::cerr << "unexpected frame " << static_cast<int>(protocol::to_u8(read->type)) << "\n";
      co_return 4;
    }
    auto decoded = protocol::decode_graph_store_response(read->payload);
    if (!decoded) co_return 4;
    response = std::move(*decoded);
  }
  if (!response->success) {
    std::cerr << "ERROR " << response->error_code.value_or("") << ": "
              << response->error.value_or("") << "\n";
    co_return 3;
  }
  if (o.head) {
    std::printf("bytes 0 seconds %.6f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    conn.close(0, "done");
    co_return 0;
  }
  std::optional<std::ofstream> out;
  if (o.out) out.emplace(*o.out, std::ios::binary | std::ios::trunc);
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream->recv.read_some(buffer);
    if (!n) {
      std::cerr << "body: " << n.error().text << "\n";
      co_return 4;
    }
    if (*n == 0) break;
    total += *n;
    if (out) {
      out->write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*n));
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (out && !out->flush()) co_return 4;
  std::printf("bytes %llu seconds %.6f\n", static_cast<unsigned long long>(total), took.count());
  conn.close(0, "done");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: " << argv[0]
              << " --port P --node-key-file F --token-file T --workspace W [--graph IRI]"
                 " [--accept MEDIA] [--out FILE] [--head]\n";
    return 2;
  }
  std::string hex = read_text(options->node_key_file);
  auto key = core::decode_hex_env_value(hex, "node key file");
  std::fill(hex.begin(), hex.end(), '\0');
  if (!key) {
    std::cerr << key.error() << "\n";
    return 2;
  }
  const security::Secret32 secret{std::span<const std::uint8_t, 32>(*key)};
  core::wipe_key(*key);
  const auto identity = node_identity::identity_from_secret_key(secret);
  std::string token = read_text(options->token_file);
  if (token.empty()) {
    std::cerr << "empty session token file\n";
    return 2;
  }

  runtime::Runtime rt(2);
  endpoint::EndpointOptions ep_options;
  ep_options.secret_key = security::Secret32::random();
  ep_options.bind_addrs = {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  ep_options.transport.idle_timeout = std::chrono::milliseconds(120'000);
  auto bound = endpoint::Endpoint::bind(rt.executor(), std::move(ep_options));
  if (!bound) {
    std::cerr << bound.error().to_string() << "\n";
    return 4;
  }
  const endpoint::SocketAddr where(asio::ip::make_address("127.0.0.1"), options->port);
  endpoint::EndpointAddr node{identity.node_id(), {where}};
  auto status = rt.block_on(get(*bound, std::move(node), *options, std::move(token)));
  (void)rt.block_on(bound->shutdown());
  rt.shutdown();
  return status ? *status : 4;
}
