#pragma once
// Heartbeat: the short status message a program gossips to its peers every few seconds on
// the topic "zinq-peer-heartbeat-v1": its endpoint address, a sequence number, its kind,
// reachability, storage pressure, region, page and workspace counts and uptime.
//
// A heartbeat is signed by the node it describes. The writer emits the 8 entries (9 with a
// region) in declaration order, then a last entry "sig": the Ed25519 signature, by the key in
// `addr`, of those 8 or 9 entries written as a map on their own. The reader reads the entries
// in any order, then rebuilds the signed map from the bytes it received (every entry but
// "sig", in the order received, under a head that counts them) and checks the signature
// against `addr`'s key; a missing or failing signature refuses the heartbeat with "heartbeat
// signature verification failed". So nobody can speak for another node's key, and no byte of
// a heartbeat, entries this reader skips included, can change on the way.
//
// Plain values; stateless functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/protocol/instant.hpp"
#include "zinq/protocol/records/daemon_state.hpp"
#include "zinq/protocol/records/peer_address.hpp"
#include "zinq/protocol/records/storage_pressure.hpp"

namespace zinq::node_identity {
class Identity;
}

namespace zinq::protocol {

struct NodeProfile;

inline constexpr std::string_view HEARTBEAT_TOPIC = "zinq-peer-heartbeat-v1";
inline constexpr std::string_view HEARTBEAT_SIGNATURE_FAILED =
    "heartbeat signature verification failed";

struct Heartbeat {
  PeerAddress addr;
  std::uint64_t seq = 0;
  NodeKind kind = NodeKind::Host;
  bool reachable = true;
  StoragePressure storage_pressure = StoragePressure::Low;
  std::optional<std::string> region;  // a region code
  std::uint64_t page_count = 0;
  std::uint32_t hosted_workspace_count = 0;
  std::uint64_t uptime_secs = 0;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// What a sender puts into its heartbeat number `seq` at `now`: its profile's `addr`, kind,
// reachability and region code; the host figures of its role state (Low and 0 for other
// kinds); the whole seconds since `up_since`, never below 0. The caller replaces the
// transport addresses of `addr` with those its endpoint currently reports.
[[nodiscard]] Heartbeat heartbeat_from_profile(const NodeProfile& profile, std::uint64_t seq,
                                               Instant now);

// The unsigned map of 8 or 9 entries: the bytes the signature covers.
void encode_heartbeat_body(CborWriter& writer, const Heartbeat& heartbeat);
// The signed message: the body's entries and "sig". Fails (and writes nothing) when
// `identity` is not the key in `heartbeat.addr`.
[[nodiscard]] Decoded<std::vector<std::uint8_t>> encode_heartbeat(
    const Heartbeat& heartbeat, const node_identity::Identity& identity);
// One signed heartbeat from a gossip message's payload.
[[nodiscard]] Decoded<Heartbeat> decode_heartbeat(std::span<const std::uint8_t> payload);
// The did:key text of the key in `addr`.
[[nodiscard]] std::string heartbeat_sender_did(const Heartbeat& heartbeat);

}  // namespace zinq::protocol
