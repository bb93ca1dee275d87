// zinq-stub-node: a scripted stand-in for a node, for the client's tests. It binds the real
// QUIC endpoint on 127.0.0.1, may serve a node profile on a discovery socket, and answers
// every stream of an ALPN with that ALPN's script. What each stream carried is written to the
// record directory, one file per frame payload (CBOR), so that a test can read it with any
// CBOR reader.
//
//   zinq-stub-node SCRIPT.json
//
// The script (JSON):
//   "discovery_dir": directory of the discovery socket (none: no socket)
//   "socket_kind":   "node" (default), "gateway" or "zivurerav"
//   "supported_alpns": the profile's list (default: the scripted ALPNs)
//   "profile_ip", "profile_port": the address the profile names (default: the bound one)
//   "record_dir":    where received frames go (none: not recorded); the verified key of the
//                    peer of every stream is appended to "peers.txt" there, one did:key a line
//   "secret_hex":    the stub's own key, 64 hex digits (none: a fresh random key)
//   "alpns": {ALPN: [step, ...]}, steps played in order on each stream after its request was
//            read to its end:
//       {"frame": {"kind": K, "cbor_hex": H}}  a typed frame
//       {"bytes_hex": H}                       raw bytes as they are
//       {"delay_ms": N}                        a pause
//       {"fin": true}                          finish the send side
//       {"reset": CODE}                        reset the send side
//       {"close": CODE, "reason": R}           close the whole connection
//     A script that ends with its send side open finishes it.
//   "bodies":        {ALPN: {"after_bytes": N}}: on these ALPNs the stream's first frame is
//            recorded as above, the bytes after it are counted (and kept in
//            "<seq>.<alpn>.body" up to 4 MiB), and the steps are played once the stream
//            ended, or, with "after_bytes", as soon as that many body bytes came, after which
//            the stub stops reading (STOP_SENDING). The index line of such a stream carries
//            "body_bytes".
// Once ready it prints one line of JSON: {"node_id": hex, "did": did:key, "port": P,
// "ticket": ticket text}. It runs until SIGTERM or SIGINT.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/discovery_socket/discovery_socket.hpp"
#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/runtime/runtime.hpp"
#include "zinq/runtime/time.hpp"
#include "zinq/security/secret.hpp"

namespace {

using namespace zinq;
using nlohmann::json;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string safe_name(std::string_view alpn) {
  std::string out;
  for (char c : alpn) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

class Recorder {
 public:
  explicit Recorder(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

  // The first frame's file and one index line with the body's length; the body itself (its
  // first 4 MiB) in "<seq>.<alpn>.body".
  void record_with_body(std::string_view alpn, std::uint8_t kind,
                        const std::vector<std::uint8_t>& payload,
                        const std::vector<std::uint8_t>& body, std::uint64_t body_bytes) {
    if (!dir_) return;
    std::lock_guard lock(mutex_);
    const std::string stem = std::to_string(seq_++) + "." + safe_name(alpn);
    const std::string file = stem + "." + std::to_string(kind) + ".cbor";
    std::ofstream(*dir_ / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    std::ofstream(*dir_ / (stem + ".body"), std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    std::ofstream(*dir_ / "received.jsonl", std::ios::app)
        << json{{"alpn", alpn}, {"kind", kind}, {"file", file}, {"body", stem + ".body"},
                {"body_bytes", body_bytes}}.dump()
        << "\n";
  }

  // The did:key of a stream's verified peer, one line in "peers.txt".
  void note_peer(const std::string& did) {
    if (!dir_) return;
    std::lock_guard lock(mutex_);
    std::ofstream(*dir_ / "peers.txt", std::ios::app) << did << "\n";
  }

  // Files "<seq>.<alpn>.<kind>.cbor" and one line per frame in "received.jsonl".
  void record(std::string_view alpn, const std::vector<std::uint8_t>& stream_bytes) {
    if (!dir_) return;
    std::lock_guard lock(mutex_);
    protocol::FrameDecoder decoder;
    std::span<const std::uint8_t> rest(stream_bytes);
    std::ofstream index(*dir_ / "received.jsonl", std::ios::app);
    while (!rest.empty()) {
      auto took = decoder.feed(rest);
      if (!took) {
        index << json{{"alpn", alpn}, {"error", took.error().message}}.dump() << "\n";
        return;
      }
      rest = rest.subspan(*took);
      if (!decoder.complete()) break;
      auto frame = decoder.take_typed();
      const std::string file = std::to_string(seq_++) + "." + safe_name(alpn) + "." +
                               std::to_string(protocol::to_u8(frame.type)) + ".cbor";
      std::ofstream(*dir_ / file, std::ios::binary)
          .write(reinterpret_cast<const char*>(frame.payload.data()),
                 static_cast<std::streamsize>(frame.payload.size()));
      index << json{{"alpn", alpn}, {"kind", protocol::to_u8(frame.type)}, {"file", file}}.dump()
            << "\n";
    }
    if (!rest.empty() || !decoder.complete()) {
      // A partial frame at the end is noted, not guessed at.
      if (!stream_bytes.empty() && decoder.next_buffer().size() != 4) {
        index << json{{"alpn", alpn}, {"error", "partial frame"}}.dump() << "\n";
      }
    }
  }

 private:
  std::optional<std::filesystem::path> dir_;
  std::mutex mutex_;
  unsigned seq_ = 0;
};

class ScriptedHandler final : public endpoint::ProtocolHandler {
 public:
  ScriptedHandler(std::string alpn, json steps, std::shared_ptr<Recorder> recorder,
                  std::optional<json> body = std::nullopt)
      : alpn_(std::move(alpn)),
        steps_(std::move(steps)),
        recorder_(std::move(recorder)),
        body_(std::move(body)) {}

  asio::awaitable<void> accept(endpoint::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_bi();
      if (!stream) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve(connection, std::move(*stream)),
                     asio::detached);
    }
  }

 private:
  // Reads the first frame, then counts the bytes behind it; false when the stream failed
  // before the first frame was whole.
  asio::awaitable<bool> read_frame_and_body(endpoint::RecvStream& recv) {
    std::uint8_t head[5];
    if (!co_await recv.read_exact(std::span<std::uint8_t>(head, 5))) co_return false;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length == 0 || length > protocol::MAX_FRAME_SIZE) co_return false;
    std::vector<std::uint8_t> payload(length - 1);
    if (!payload.empty() && !co_await recv.read_exact(std::span<std::uint8_t>(payload))) co_return false;
    const std::uint64_t stop_after = body_->value("after_bytes", std::uint64_t{0});
    std::vector<std::uint8_t> body;
    std::uint64_t body_bytes = 0;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
      if (stop_after != 0 && body_bytes >= stop_after) {
        recv.stop(0);
        break;
      }
      auto got = co_await recv.read_some(std::span<std::uint8_t>(buffer));
      if (!got || *got == 0) break;
      body_bytes += *got;
      if (body.size() < (4u << 20)) body.insert(body.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    recorder_->record_with_body(alpn_, head[4], payload, body, body_bytes);
    co_return true;
  }

  asio::awaitable<void> serve(endpoint::Connection connection, endpoint::BiStream stream) {
    recorder_->note_peer(connection.remote_node_id().did());
    if (body_) {
      if (!co_await read_frame_and_body(stream.recv)) co_return;
    } else if (auto request = co_await stream.recv.read_to_end(protocol::MAX_FRAME_SIZE + 64)) {
      recorder_->record(alpn_, *request);
    }
    bool open = true;
    for (const auto& step : steps_) {
      if (step.contains("delay_ms")) {
        co_await runtime::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
      } else if (step.contains("frame")) {
        auto payload = from_hex(step["frame"].value("cbor_hex", ""));
        const auto kind = step["frame"]["kind"].get<std::uint32_t>();
        const auto length = static_cast<std::uint32_t>(payload.size() + 1);
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(length >> 24),
                                           static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length),
                                           static_cast<std::uint8_t>(kind)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (!co_await stream.send.write_all(bytes)) co_return;
      } else if (step.contains("bytes_hex")) {
        if (!co_await stream.send.write_all(from_hex(step["bytes_hex"].get<std::string>()))) co_return;
      } else if (step.contains("fin")) {
        (void)co_await stream.send.finish();
        open = false;
      } else if (step.contains("reset")) {
        stream.send.reset(step["reset"].get<std::uint64_t>());
        open = false;
      } else if (step.contains("close")) {
        connection.close(step["close"].get<std::uint64_t>(), step.value("reason", "bye"));
        co_return;
      }
    }
    if (open) (void)co_await stream.send.finish();
    // Keep the stream until the client is done with it.
    co_await runtime::sleep_for(std::chrono::seconds(5));
  }

  std::string alpn_;
  json steps_;
  std::shared_ptr<Recorder> recorder_;
  std::optional<json> body_;
};

discovery_socket::DiscoverySocketKind kind_of(const std::string& word) {
  if (word == "gateway") return discovery_socket::DiscoverySocketKind::Gateway;
  if (word == "zivurerav") return discovery_socket::DiscoverySocketKind::Zivurerav;
  return discovery_socket::DiscoverySocketKind::Node;
}

asio::awaitable<int> run(json script) {
  auto executor = co_await asio::this_coro::executor;
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32::random();
  if (script.contains("secret_hex")) {
    const auto seed = from_hex(script["secret_hex"].get<std::string>());
    if (seed.size() != 32) {
      std::cerr << "secret_hex is not 64 hex digits\n";
      co_return 2;
    }
    options.secret_key = security::Secret32(std::span<const std::uint8_t, 32>(seed.data(), 32));
  }
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  options.transport.initial_rtt = std::chrono::milliseconds(10);
  auto bound = endpoint::Endpoint::bind(executor, options);
  if (!bound) {
    std::cerr << bound.error().to_string() << "\n";
    co_return 1;
  }
  endpoint::Endpoint ep = *bound;
  std::optional<std::filesystem::path> record_dir;
  if (script.contains("record_dir")) record_dir = script["record_dir"].get<std::string>();
  auto recorder = std::make_shared<Recorder>(record_dir);
  std::vector<std::string> alpns;
  const json scripted = script.value("alpns", json::object());
  const json bodies = script.value("bodies", json::object());
  for (auto it = scripted.begin(); it != scripted.end(); ++it) {
    const std::string alpn = it.key();
    std::optional<json> body;
    if (bodies.contains(alpn)) body = bodies[alpn];
    ep.register_handler(alpn, std::make_shared<ScriptedHandler>(alpn, it.value(), recorder, body));
    alpns.push_back(alpn);
  }
  const std::uint16_t port = ep.bound_addrs().front().port();
  endpoint::EndpointAddr addr{ep.node_id(), {}};
  addr.addrs.emplace_back(endpoint::SocketAddr(
      asio::ip::make_address(script.value("profile_ip", std::string("127.0.0.1"))),
      script.value("profile_port", port)));

  std::optional<discovery_socket::DiscoveryListener> listener;
  if (script.contains("discovery_dir")) {
    auto profile = protocol::node_profile_new(ep.node_id(), core::node_name_from_text("stub-node").value());
    profile.supported_alpns = script.value("supported_alpns", alpns);
    profile.addr = endpoint::peer_address_from_endpoint_addr(addr);
    auto started = discovery_socket::start_discovery_listener(
        executor, script["discovery_dir"].get<std::string>(), discovery_socket::key_id_of(ep.node_id()),
        kind_of(script.value("socket_kind", std::string("node"))),
        [profile]() -> asio::awaitable<std::optional<protocol::NodeProfile>> { co_return profile; });
    if (!started) {
      std::cerr << started.error().to_string() << "\n";
      co_return 1;
    }
    listener.emplace(std::move(*started));
  }
  endpoint::EndpointAddr ticket_addr{ep.node_id(), {}};
  ticket_addr.addrs.emplace_back(endpoint::SocketAddr(asio::ip::address_v4::loopback(), port));
  std::cout << json{{"node_id", core::node_id_to_hex(ep.node_id())},
                    {"did", ep.node_id().did()},
                    {"port", port},
                    {"ticket", node_mgmt::endpoint_addr_to_json(ticket_addr)}}
                   .dump()
            << std::endl;
  // The reader of the ready line may go away: later output (log events) goes nowhere.
  if (int null = ::open("/dev/null", O_WRONLY); null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }

  asio::signal_set signals(executor, SIGTERM, SIGINT);
  co_await signals.async_wait(asio::use_awaitable);
  if (listener) listener->stop();
  co_await ep.shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zinq-stub-node SCRIPT.json\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::ifstream in(argv[1]);
  json script = json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::cerr << "script is not a JSON object\n";
    return 2;
  }
  zinq::runtime::Runtime rt(2);
  auto status = rt.block_on(run(std::move(script)));
  return status ? *status : 1;
}
