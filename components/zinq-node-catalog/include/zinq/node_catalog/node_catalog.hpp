#pragma once
// NodeCatalog: the handle through which the rest of the program talks to the node catalog
// actor. It holds the actor's command sender and the peer-event broadcast's sender; copies are
// equivalent, and the actor runs while any sender exists. A request waits while the command
// channel is full; one that expects an answer then waits for it. When the actor has ended, a
// question gets no answer (nullopt) and a notice reports false.
//
// Kept light: the channels live behind the handle, so including this costs no more than the
// profile records and Asio's awaitable.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zinq/core/node_id.hpp>
#include <zinq/protocol/records/node_profile.hpp>

namespace zinq::node_catalog {

struct NodeEntry;
struct RttDuration;
enum class PathType : std::uint8_t;
namespace peer_event {
struct Upserted;
struct Evicted;
}  // namespace peer_event

// What a subscriber reads: a peer added or updated (its profile), a peer removed (its id), a
// lag notice (events lost because the reader fell behind), or the end.
struct PeerEventItem {
  enum class Kind : std::uint8_t { Upserted, Evicted, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<protocol::NodeProfile> profile;  // Upserted
  std::optional<core::NodeId> node_id;           // Upserted, Evicted
  std::uint64_t missed = 0;                      // Lagged
};

class PeerEventReceiver {
 public:
  struct State;
  explicit PeerEventReceiver(std::unique_ptr<State> state);
  PeerEventReceiver(PeerEventReceiver&&) noexcept;
  PeerEventReceiver& operator=(PeerEventReceiver&&) noexcept;
  ~PeerEventReceiver();
  [[nodiscard]] asio::awaitable<PeerEventItem> recv();

 private:
  std::unique_ptr<State> state_;
};

class NodeCatalog {
 public:
  struct Channels;
  explicit NodeCatalog(std::shared_ptr<Channels> channels) : channels_(std::move(channels)) {}

  // Receives the events sent after this call.
  [[nodiscard]] PeerEventReceiver subscribe_peer_events() const;

  // Questions.
  [[nodiscard]] asio::awaitable<std::optional<protocol::NodeProfile>> get_local_profile() const;
  [[nodiscard]] asio::awaitable<std::optional<std::vector<protocol::NodeProfile>>> list_peers()
      const;
  [[nodiscard]] asio::awaitable<std::optional<std::vector<protocol::NodeProfile>>>
  list_reachable() const;
  [[nodiscard]] asio::awaitable<std::optional<std::vector<protocol::PeerAddress>>>
  list_endpoint_addrs() const;
  // The outer optional is the answer; the inner one the peer.
  [[nodiscard]] asio::awaitable<std::optional<std::optional<protocol::NodeProfile>>> get_peer(
      core::NodeId id) const;
  [[nodiscard]] asio::awaitable<std::optional<std::optional<protocol::NodeProfile>>>
  find_by_name(std::string name) const;
  [[nodiscard]] asio::awaitable<std::optional<std::vector<core::Ed25519PublicKey>>>
  list_public_keys() const;

  // Notices; false when the actor has gone.
  [[nodiscard]] asio::awaitable<bool> upsert(protocol::NodeProfile profile) const;
  [[nodiscard]] asio::awaitable<bool> record_failure(core::NodeId id) const;

  [[nodiscard]] const std::shared_ptr<Channels>& channels() const { return channels_; }

 private:
  std::shared_ptr<Channels> channels_;
};

}  // namespace zinq::node_catalog
