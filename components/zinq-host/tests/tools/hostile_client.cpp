// A hostile client of a serving node, for the soak test: it dials 127.0.0.1:<port> with a key of
// its own (a stranger to the node) and sends, <rounds> times, input no honest client sends.
//
//   truncated  a typed frame announcing more bytes than follow, then the stream finished
//   oversized  a frame announcing more than the frame limit (or the limit itself, with only a
//              few bytes behind it), then the stream finished
//   cbor       a well-framed message whose payload is random bytes or CBOR announcing huge
//              arrays, maps and strings that never follow
//   session    a session handshake answered with the signature of another key than the one
//              whose did:key it claims
//   halfopen   <rounds> connections begun at once; the process ends a few milliseconds later
//              without finishing any handshake
//
// Usage: zinq-host-hostile-client --port P --node-key-file F <mode> <rounds> [seed]
// (F holds the node's secret as 64 hex digits, only to know which key the node presents).
//
// One line per round on standard output: "<mode> <alpn> <outcome>", the outcome one of
// "error" (the node answered an error frame), "closed" (it reset or finished the stream, or
// closed the connection), "answered:<type>" (a frame that is not an error), "dial-failed".
// A round that is not over within 20 s ends the process with "<mode> <alpn> hung", status 6.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <zinq/core/hex_key.hpp>
#include <zinq/core/hex_text.hpp>
#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/protocol/frame.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/session.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/security/secret.hpp>

namespace {

using namespace zinq;  // NOLINT

const std::vector<std::string> kServices = {
    "zinq/sparql/1",         "zinq/session/1",     "zinq/graph-store/1", "zinq/transaction/1",
    "zinq/workspace/1",      "zinq/branch/1",      "zinq/wallet/1",      "zinq/admin/1",
    "zinq/node-query/1",     "zinq/branch-replication/1", "zinq/delegation/1", "zinq/cypher/1",
    "zinq/gql/1"};

// The type byte a service expects first, so the payload (not the type) is what it meets.
std::uint8_t first_type(const std::string& alpn) {
  using protocol::MessageType;
  MessageType type = MessageType::StatementRequest;
  if (alpn == "zinq/session/1") type = MessageType::SessionInitRequest;
  if (alpn == "zinq/graph-store/1") type = MessageType::GraphStoreRequest;
  if (alpn == "zinq/transaction/1") type = MessageType::TransactionRequest;
  if (alpn == "zinq/workspace/1") type = MessageType::WorkspaceRequest;
  if (alpn == "zinq/branch/1") type = MessageType::BranchMgmtRequest;
  if (alpn == "zinq/wallet/1") type = MessageType::WalletRequest;
  if (alpn == "zinq/admin/1") type = MessageType::AdminRequest;
  if (alpn == "zinq/node-query/1") type = MessageType::NodeQueryStreamRequest;
  if (alpn == "zinq/branch-replication/1") type = MessageType::BranchPullRequest;
  if (alpn == "zinq/delegation/1") type = MessageType::DelegatedSubPlan;
  return protocol::to_u8(type);
}

void put_length(std::vector<std::uint8_t>& out, std::uint32_t length) {
  const auto header = protocol::frame_header(length);
  out.insert(out.end(), header.begin(), header.end());
}

std::atomic<std::int64_t> round_started_ms{0};
std::string round_label;  // written before round_started_ms is set

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = round_started_ms.load();
    if (started != 0 && now_ms() - started > 20'000) {
      std::printf("%s hung\n", round_label.c_str());
      std::fflush(stdout);
      std::_Exit(6);
    }
  }
}

class Hostile {
 public:
  Hostile(endpoint::Endpoint ep, endpoint::EndpointAddr node, std::uint32_t seed)
      : ep_(std::move(ep)), node_(std::move(node)), rng_(seed) {}

  std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // What a hostile frame is, by mode.
  std::vector<std::uint8_t> frame_for(const std::string& mode, const std::string& alpn) {
    std::vector<std::uint8_t> out;
    if (mode == "truncated") {
      const std::uint32_t announced = 64 + static_cast<std::uint32_t>(pick(100'000));
      put_length(out, announced);
      out.push_back(first_type(alpn));
      auto body = random_bytes(pick(std::min<std::size_t>(announced - 2, 512)));
      out.insert(out.end(), body.begin(), body.end());
      if (pick(4) == 0) out.resize(pick(4));  // not even a whole length
    } else if (mode == "oversized") {
      static const std::uint32_t lengths[] = {protocol::MAX_FRAME_SIZE + 1, 0xFFFFFFFFu,
                                              0x80000000u, protocol::MAX_FRAME_SIZE};
      put_length(out, lengths[pick(4)]);
      out.push_back(first_type(alpn));
      auto body = random_bytes(pick(8192));
      out.insert(out.end(), body.begin(), body.end());
    } else {  // cbor
      std::vector<std::uint8_t> payload;
      switch (pick(5)) {
        case 0:  // an array of 2^32-1 items
          payload = {0x9A, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
          break;
        case 1:  // a map of 2^64-1 pairs
          payload = {0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x61};
          break;
        case 2:  // a text of 4 GiB with three bytes of it
          payload = {0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x62, 0x63};
          break;
        case 3:  // nesting a thousand arrays deep
          payload.assign(1000, 0x81);
          payload.push_back(0x00);
          break;
        default:
          payload = random_bytes(1 + pick(2048));
      }
      put_length(out, static_cast<std::uint32_t>(payload.size() + 1));
      out.push_back(pick(8) == 0 ? static_cast<std::uint8_t>(rng_()) : first_type(alpn));
      out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
  }

  asio::awaitable<std::string> outcome_of(endpoint::RecvStream& recv) {
    auto read = co_await endpoint::read_frame(recv);
    if (!read) co_return "closed";
    const auto type = read->type;
    using protocol::MessageType;
    if (type == MessageType::StatementError) co_return "error";
    if (type == MessageType::SessionInitResponse) {
      auto answer = protocol::decode_session_init_response(read->payload);
      if (answer && std::holds_alternative<protocol::SessionInitResponse::Error>(answer->value)) {
        co_return "error";
      }
    }
    co_return "answered:" + std::string(protocol::message_type_name(type));
  }

  // One round of a framing mode on a fresh connection.
  asio::awaitable<std::string> frame_round(std::string mode, std::string alpn) {
    endpoint::EndpointAddr addr = node_;
    std::string offered = alpn;
    auto dial = ep_.connect(std::move(addr), std::move(offered));
    auto connected = co_await std::move(dial);
    if (!connected) co_return "dial-failed";
    auto connection = std::move(*connected);
    auto stream = co_await connection.open_bi();
    if (!stream) co_return "closed";
    const std::vector<std::uint8_t> bytes = frame_for(mode, alpn);
    const std::span<const std::uint8_t> view(bytes);
    auto written = co_await stream->send.write_all(view);
    if (!written) co_return "closed";
    (void)co_await stream->send.finish();
    auto answer = outcome_of(stream->recv);
    std::string outcome = co_await std::move(answer);
    connection.close(0, "done");
    co_return outcome;
  }

  // A session asked for one key's did:key and answered with another key's signature.
  asio::awaitable<std::string> session_round() {
    endpoint::EndpointAddr addr = node_;
    std::string offered = "zinq/session/1";
    auto dial = ep_.connect(std::move(addr), std::move(offered));
    auto connected = co_await std::move(dial);
    if (!connected) co_return "dial-failed";
    auto connection = std::move(*connected);
    auto stream = co_await connection.open_bi();
    if (!stream) co_return "closed";
    const auto claimed = node_identity::generate_user_identity();
    const auto signer = node_identity::generate_user_identity();
    protocol::SessionInitRequest init;
    init.did = claimed.identity.did();
    auto init_frame = protocol::encode_session_frame(init);
    if (!init_frame) co_return "closed";
    const std::span<const std::uint8_t> init_view(*init_frame);
    auto sent = co_await stream->send.write_all(init_view);
    if (!sent) co_return "closed";
    auto read = co_await endpoint::read_frame(stream->recv);
    if (!read) co_return "closed";
    if (read->type != protocol::MessageType::SessionChallenge) {
      co_return read->type == protocol::MessageType::SessionInitResponse ? "error" : "closed";
    }
    auto challenge = protocol::decode_session_challenge(read->payload);
    if (!challenge) co_return "closed";
    // A nonce that is not 32 bytes of hexadecimal text is a node not taking part: "closed".
    std::array<std::uint8_t, 32> nonce{};
    const std::string& nonce_hex = challenge->nonce_hex;
    if (nonce_hex.size() != 2 * nonce.size()) co_return "closed";
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      const int high = core::hex_digit_value(nonce_hex[2 * i]);
      const int low = core::hex_digit_value(nonce_hex[2 * i + 1]);
      if (high < 0 || low < 0) co_return "closed";
      nonce[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    std::array<std::uint8_t, 32> node_key{};
    std::copy(node_.id.bytes().begin(), node_.id.bytes().end(), node_key.begin());
    const auto message = protocol::session_challenge_message(node_key, nonce);
    const auto signature = signer.identity.sign(message);
    protocol::SessionChallengeResponse response;
    response.signature_hex = core::lower_hex(signature);
    auto response_frame = protocol::encode_session_frame(response);
    if (!response_frame) co_return "closed";
    const std::span<const std::uint8_t> response_view(*response_frame);
    auto answered = co_await stream->send.write_all(response_view);
    if (!answered) co_return "closed";
    (void)co_await stream->send.finish();
    auto answer = outcome_of(stream->recv);
    std::string outcome = co_await std::move(answer);
    connection.close(0, "done");
    co_return outcome;
  }

  // Runs on either runtime thread at once with the others: it takes its service from the
  // spawning side and touches nothing shared but the endpoint.
  asio::awaitable<void> half_open_dial(std::string offered) {
    endpoint::EndpointAddr addr = node_;
    auto dial = ep_.connect(std::move(addr), std::move(offered));
    auto connected = co_await std::move(dial);
    (void)connected;
  }

  asio::awaitable<int> run(std::string mode, int rounds) {
    if (mode == "halfopen") {
      // Every draw from rng_ here, before the dials run: they run on two threads.
      // Long enough for the first flights to leave, far too short for a handshake to finish
      // its round trips on a busy node; then gone without a word.
      const auto linger = std::chrono::microseconds(300 + pick(3000));
      for (int i = 0; i < rounds; ++i) {
        asio::co_spawn(ep_.executor(), half_open_dial(kServices[pick(kServices.size())]),
                       asio::detached);
      }
      asio::steady_timer timer(ep_.executor(), linger);
      co_await timer.async_wait(asio::use_awaitable);
      for (int i = 0; i < rounds; ++i) std::printf("halfopen - abandoned\n");
      std::fflush(stdout);
      std::_Exit(0);
    }
    for (int i = 0; i < rounds; ++i) {
      std::string alpn = mode == "session" ? "zinq/session/1" : kServices[pick(kServices.size())];
      round_label = mode + " " + alpn;
      round_started_ms.store(now_ms());
      std::string outcome;
      if (mode == "session") {
        auto round = session_round();
        outcome = co_await std::move(round);
      } else {
        std::string round_mode = mode;
        std::string round_alpn = alpn;
        auto round = frame_round(std::move(round_mode), std::move(round_alpn));
        outcome = co_await std::move(round);
      }
      round_started_ms.store(0);
      std::printf("%s %s %s\n", mode.c_str(), alpn.c_str(), outcome.c_str());
      std::fflush(stdout);
    }
    co_return 0;
  }

 private:
  endpoint::Endpoint ep_;
  endpoint::EndpointAddr node_;
  std::mt19937 rng_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[1]) != "--port" || std::string(argv[3]) != "--node-key-file") {
    std::cerr << "usage: " << argv[0]
              << " --port P --node-key-file F truncated|oversized|cbor|session|halfopen"
                 " <rounds> [seed]\n";
    return 2;
  }
  const std::string mode = argv[5];
  if (mode != "truncated" && mode != "oversized" && mode != "cbor" && mode != "session" &&
      mode != "halfopen") {
    std::cerr << "unknown mode: " << mode << "\n";
    return 2;
  }
  const int rounds = std::stoi(argv[6]);
  const auto seed = argc > 7 ? static_cast<std::uint32_t>(std::stoul(argv[7]))
                             : std::random_device{}();
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  std::string hex = read_file(argv[4]);
  auto key = core::decode_hex_env_value(hex, "node key file");
  std::fill(hex.begin(), hex.end(), '\0');
  if (!key) {
    std::cerr << key.error() << "\n";
    return 2;
  }
  const security::Secret32 node_secret{std::span<const std::uint8_t, 32>(*key)};
  core::wipe_key(*key);
  const auto node_identity = node_identity::identity_from_secret_key(node_secret);
  // The dialler's own key: a fresh one, so the node knows nothing of it.
  const auto stranger = node_identity::generate_user_identity();

  std::thread(watchdog).detach();
  runtime::Runtime rt(2);
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32(stranger.identity.signing_secret().view());
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  options.transport.idle_timeout = std::chrono::milliseconds(10'000);
  auto bound = endpoint::Endpoint::bind(rt.executor(), std::move(options));
  if (!bound) {
    std::cerr << bound.error().to_string() << "\n";
    return 4;
  }
  endpoint::EndpointAddr node{node_identity.node_id(),
                              {endpoint::SocketAddr(asio::ip::make_address("127.0.0.1"), port)}};
  Hostile hostile(*bound, std::move(node), seed);
  auto status = rt.block_on(hostile.run(mode, rounds));
  (void)rt.block_on(bound->shutdown());
  rt.shutdown();
  return status ? *status : 4;
}
