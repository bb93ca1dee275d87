/*
 * Lets a test decide in advance what remote peers and the node catalog will answer. Helper
 * functions encode wire frames, a Script lists them, and a ScriptedPeer plays them back to a
 * client that dials the address in its profile(), keeping the decoded request for the test to
 * inspect. SilentPeer gives a profile of the same form whose address accepts traffic without
 * replying. ScriptedNodeCatalog puts a real handle in front of a coroutine that takes commands
 * from a channel and answers from a State shared with the test, so answers can change between
 * calls.
 */
#pragma once
// Scripted workspace-query peers on the real QUIC endpoint on 127.0.0.1, each on a runtime of
// its own, and a scripted node catalog that answers the questions the loops ask.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/udp.hpp>

#include <zinq/endpoint/endpoint.hpp>
#include <zinq/endpoint/frame_io.hpp>
#include <zinq/endpoint/profile_addr.hpp>
#include <zinq/node_catalog/commands.hpp>
#include <zinq/node_catalog/start.hpp>
#include <zinq/protocol/message_type.hpp>
#include <zinq/protocol/records/query_stream.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/curve25519.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/workspace_catalog/loops.hpp>

namespace zinq::workspace_catalog::test {

// A fresh random key gives each endpoint its own node id, and port 0 lets the system pick a free
// port, so several peers can run at once. QUIC bases its first retransmission timeouts on the
// initial RTT, so 10 ms keeps them short.
inline endpoint::EndpointOptions loopback_options() {
  endpoint::EndpointOptions options;
  options.secret_key = security::Secret32::random();
  options.bind_addrs = {endpoint::SocketAddr(asio::ip::address_v4::loopback(), 0)};
  options.transport.initial_rtt = std::chrono::milliseconds(10);
  return options;
}

// The length prefix is four bytes, big-endian, and counts the type byte but not itself. A payload
// of 300 bytes gives length 301, sent as 00 00 01 2D, and a frame of 305 bytes.
inline std::vector<std::uint8_t> frame_of(protocol::MessageType type,
                                          const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(length >> 24),
                                  static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(type)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Carries a default RequestId rather than the one the client sent, so a script can be written
// before any request exists.
inline std::vector<std::uint8_t> item_frame(const protocol::WorkspaceProfile& p) {
  return frame_of(protocol::MessageType::WorkspaceQueryStreamItem,
                  protocol::encode_workspace_query_stream_item({protocol::RequestId{}, p}));
}
// The count is whatever the test passes; it is not checked against the items in the script.
inline std::vector<std::uint8_t> end_frame(std::uint32_t count = 0) {
  return frame_of(protocol::MessageType::WorkspaceQueryStreamEnd,
                  protocol::encode_workspace_query_stream_end({protocol::RequestId{}, count}));
}

// The frames a peer writes after reading the request; then it finishes the stream, or (hold)
// keeps it open until the client closes the connection.
struct Script {
  // Sent byte for byte in this order, with no end frame added, so a script can also be cut short
  // or malformed.
  std::vector<std::vector<std::uint8_t>> frames;
  bool hold = false;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) : runtime_(1), script_(std::move(script)) {
    endpoint_ = endpoint::Endpoint::bind(runtime_.executor(), loopback_options()).value();
    // The handler keeps a plain pointer to this peer. Registering comes last, when the script it
    // reads is already in place.
    endpoint_->register_handler(kWorkspaceQueryAlpn, std::make_shared<Handler>(this));
  }
  // Shutdown is awaited in the destructor body, while the members the handler reaches through its
  // pointer still exist.
  ~ScriptedPeer() { (void)runtime_.block_on(endpoint_->shutdown()); }

  [[nodiscard]] core::NodeId node_id() const { return endpoint_->node_id(); }
  // The port must be read back from the bound endpoint, since the options asked for port 0.
  [[nodiscard]] endpoint::EndpointAddr addr() const {
    return {endpoint_->node_id(),
            {endpoint::SocketAddr(asio::ip::address_v4::loopback(),
                                  endpoint_->bound_addrs().front().port())}};
  }
  [[nodiscard]] protocol::NodeProfile profile(const char* name, bool reachable = true) const {
    auto p = protocol::node_profile_new(node_id(), core::node_name_from_text(name).value());
    p.addr = endpoint::peer_address_from_endpoint_addr(addr());
    p.reachable = reachable;
    return p;
  }
  // Returns a copy made under the lock, because the handler appends from the peer's own runtime
  // while the test reads.
  [[nodiscard]] std::vector<protocol::WorkspaceQueryStreamRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  struct Handler final : endpoint::ProtocolHandler {
    explicit Handler(ScriptedPeer* peer) : peer(peer) {}
    // Serves one stream and one request for each connection.
    asio::awaitable<void> accept(endpoint::Connection connection) override {
      auto accepting = connection.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream) co_return;
      auto reading = endpoint::read_frame(stream->recv);
      auto request = co_await std::move(reading);
      if (!request) co_return;
      // A request that does not decode goes unrecorded but still gets the scripted frames.
      // Recording comes before the first write, so a client that has received a frame will find
      // its request in requests().
      if (auto decoded = protocol::decode_workspace_query_stream_request(request->payload)) {
        std::lock_guard lock(peer->mu_);
        peer->requests_.push_back(*decoded);
      }
      for (const auto& frame : peer->script_.frames) {
        auto writing = endpoint::write_frame_bytes(stream->send, frame);
        if (!co_await std::move(writing)) co_return;
      }
      // Without finish() the client gets the frames but no end of stream, as from a peer that
      // stalls midway.
      if (peer->script_.hold) {
        auto closing = connection.closed();
        (void)co_await std::move(closing);
        co_return;
      }
      auto finishing = stream->send.finish();
      (void)co_await std::move(finishing);
      // Waiting here keeps the connection and stream alive until the client closes; a QUIC
      // connection closed earlier could lose frames still in flight.
      auto closing = connection.closed();
      (void)co_await std::move(closing);
    }
    ScriptedPeer* peer;
  };

  // Declared first so that it is destroyed last, after the endpoint that runs on its executor.
  runtime::Runtime runtime_;
  Script script_;
  std::optional<endpoint::Endpoint> endpoint_;
  // Guards requests_ only; script_ does not change after construction and is read without it.
  mutable std::mutex mu_;
  std::vector<protocol::WorkspaceQueryStreamRequest> requests_;
};

// A UDP socket on 127.0.0.1 that takes every datagram and answers none: a connect hangs.
class SilentPeer {
 public:
  // Nothing reads the socket, but keeping it bound matters: an unbound port could draw an ICMP
  // refusal and end the connect early.
  SilentPeer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  [[nodiscard]] protocol::NodeProfile profile() const {
    // Each call makes a new identity, so two profiles from one SilentPeer differ in node id but
    // share the port.
    const auto key = security::ed25519_public_key(security::Secret32::random());
    auto id = core::node_id_from_bytes(key).value();
    auto p = protocol::node_profile_new(id, core::node_name_from_text("silent").value());
    endpoint::EndpointAddr addr{id, {endpoint::SocketAddr(asio::ip::address_v4::loopback(),
                                                          socket_.local_endpoint().port())}};
    p.addr = endpoint::peer_address_from_endpoint_addr(addr);
    return p;
  }

 private:
  // Must precede socket_, which is built on it.
  mutable asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// A node catalog whose answers the test sets: the reachable peers, the known ones, and a
// record of the profiles it was offered.
class ScriptedNodeCatalog {
 public:
  explicit ScriptedNodeCatalog(const asio::any_io_executor& executor)
      : events_(node_catalog::kPeerEventCapacity) {
    auto [tx, rx] =
        runtime::make_channel<node_catalog::CatalogCommand>(node_catalog::kCommandCapacity);
    handle_.emplace(node_catalog::make_node_catalog(std::move(tx), events_));
    // The coroutine owns the receiver and shares the state, and does not use this object, so it
    // may outlive it.
    runtime::spawn_detached(executor, serve(std::move(rx), state_));
  }
  // No lock protects these fields, so the test must not touch them while serve() could be running
  // on another thread.
  struct State {
    std::vector<protocol::NodeProfile> reachable;
    // Keyed by the node's DID string. It is independent of reachable: a peer listed only there is
    // not found by GetPeer.
    std::map<std::string, protocol::NodeProfile> known;
    // Grows by one for each Upsert, repeats included; an offered profile does not become known or
    // reachable.
    std::vector<protocol::NodeProfile> offered;
    // Counts lookups that find nothing as well as those that succeed.
    std::size_t get_peer_calls = 0;
  };
  // Must not be called after drop(), which leaves handle_ empty.
  node_catalog::NodeCatalog handle() const { return *handle_; }
  const runtime::BroadcastSender<node_catalog::PeerEvent>& events() const { return events_; }
  State& state() { return *state_; }
  // The handle goes; the broadcast closes once every sender is gone.
  void drop() {
    // serve() ends only when copies handed out by handle() are gone too, as they keep the command
    // channel open.
    handle_.reset();
    // Assigning an unrelated sender releases the old one; events() then refers to the new
    // broadcast, which earlier subscribers do not hear.
    events_ = runtime::BroadcastSender<node_catalog::PeerEvent>(1);
  }

 private:
  static asio::awaitable<void> serve(node_catalog::CommandReceiver rx,
                                     std::shared_ptr<State> state) {
    for (;;) {
      auto receiving = rx.recv();
      auto command = co_await std::move(receiving);
      if (!command) co_return;
      // Commands other than the three kinds handled here are taken from the channel and discarded
      // without a reply.
      if (auto* list = std::get_if<node_catalog::command::ListReachable>(&*command)) {
        (void)std::move(list->reply).send(state->reachable);
      } else if (auto* get = std::get_if<node_catalog::command::GetPeer>(&*command)) {
        ++state->get_peer_calls;
        auto found = state->known.find(get->node_id.did());
        (void)std::move(get->reply).send(found == state->known.end()
                                             ? std::optional<protocol::NodeProfile>()
                                             : std::optional(found->second));
      } else if (auto* up = std::get_if<node_catalog::command::Upsert>(&*command)) {
        state->offered.push_back(up->profile);
      }
    }
  }
  runtime::BroadcastSender<node_catalog::PeerEvent> events_;
  std::optional<node_catalog::NodeCatalog> handle_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zinq::workspace_catalog::test
