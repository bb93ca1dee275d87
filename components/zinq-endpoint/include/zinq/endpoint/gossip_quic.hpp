#pragma once
// The gossip layer over the endpoint's QUIC connections (ALPN "zinq/gossip/1").
//
// Each subscribed topic keeps at most `max_neighbors` neighbours, one connection and one
// bidirectional stream each (gossip_wire.hpp gives the frames). Joining a peer dials it by
// node id, so through the endpoint's address book; a peer that dials us becomes a neighbour
// when its hello names a subscribed topic and a slot is free. Two peers that dial each other
// at once keep the connection dialled by the smaller key, on both sides alike.
//
// A broadcast goes to every neighbour. A received message is handed to the subscriber and
// sent on to every other neighbour, once: a bounded cache of BLAKE3 digests of the messages
// seen (sent ones included) drops the copies that come back. Messages are 1 to 4,096 bytes.
// Each neighbour may deliver `messages_per_second` (with bursts of `burst`); what it sends
// beyond is dropped. A neighbour whose outgoing queue is full misses the message.
//
// Commands (join, broadcast) queue on a bounded channel of 64 and are worked through on the
// endpoint's executor; events wait on a channel of 2,048, and events lost to a reader that fell
// behind are reported as one `Lagged` with their count. A neighbour whose connection ends is
// reported down. Safe to share between threads.

#include <cstddef>
#include <memory>
#include <vector>

#include "zinq/endpoint/endpoint.hpp"
#include "zinq/endpoint/gossip.hpp"
#include "zinq/endpoint/gossip_wire.hpp"

namespace zinq::endpoint {

inline constexpr const char* kGossipAlpn = "zinq/gossip/1";

struct QuicGossipOptions {
  std::size_t max_neighbors = 8;
  // Digests of messages seen; the oldest go first.
  std::size_t seen_capacity = 16'384;
  double messages_per_second = 200;
  double burst = 400;
  // Frames waiting to be written to one neighbour.
  std::size_t neighbor_queue = 256;
};

class QuicGossip final : public GossipLayer {
 public:
  struct Core;
  [[nodiscard]] static std::shared_ptr<QuicGossip> create(Endpoint endpoint,
                                                          QuicGossipOptions options = {});
  explicit QuicGossip(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~QuicGossip() override;

  [[nodiscard]] std::expected<GossipSubscription, GossipError> subscribe(
      const GossipTopicId& topic, std::vector<GossipPeerKey> bootstrap) override;

  // The handler to register for kGossipAlpn; it holds the layer weakly.
  [[nodiscard]] std::shared_ptr<ProtocolHandler> handler() const;
  // The current neighbours on `topic`.
  [[nodiscard]] std::vector<GossipPeerKey> neighbors(const GossipTopicId& topic) const;
  // Dials on `topic` not finished yet.
  [[nodiscard]] std::size_t dials_in_flight(const GossipTopicId& topic) const;
  // Ends every subscription (their streams give `End`) and drops every neighbour.
  void close();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zinq::endpoint
