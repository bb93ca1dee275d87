#pragma once
// NodeProfile: what a host, gateway or custody service says about itself (identity, kind,
// name, region, owners, addresses, capabilities, versions, ALPNs, role state, daemon state),
// its one CBOR form, and the ways profiles are made and turned into dial addresses.
//
// The writer emits a definite map of 10 to 20 entries in declaration order: `node_id` (did:key
// text), `kind`, `name`, `capabilities`, `supported_alpns`, `role_state`, `up_since`,
// `binary_version`, `build_number` and `addr` always; the others only when they differ from
// their defaults (present, non-empty, `source` not local, `reachable` false). The reader takes
// one item: keys in any order as text or byte strings, unknown keys skipped, a repeated key
// refused, the eight fields without a default required; a node id may come as did:key or as 64
// hex digits and a name in any spelling that slugifies to a valid node name.
//
// Plain values; stateless functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/iri/iri.hpp"
#include "zinq/protocol/instant.hpp"
#include "zinq/protocol/records/daemon_state.hpp"
#include "zinq/protocol/records/peer_address.hpp"
#include "zinq/protocol/records/region.hpp"
#include "zinq/protocol/records/role_state.hpp"

namespace zinq::protocol {

// How a profile's address was learned.
enum class AddrSource : std::uint8_t { Local = 0, Mdns = 1, NativeMdns = 2, Dns = 3, Forwarded = 4 };
constexpr auto wire_variants(AddrSource) {
  return variant_table("AddrSource", "local", "mdns", "native_mdns", "dns", "forwarded")
      .with_display("Local", "Mdns", "NativeMdns", "Dns", "Forwarded");
}

enum class Capability : std::uint8_t {
  Sparql = 0,
  Cypher = 1,
  Gql = 2,
  Delegation = 3,
  Branch = 4,
  HttpGateway = 5,
};
constexpr auto wire_variants(Capability) {
  return variant_table("Capability", "Sparql", "Cypher", "Gql", "Delegation", "Branch",
                       "HttpGateway");
}

struct NodeProfile {
  core::NodeId node_id;
  NodeKind kind = NodeKind::Host;
  core::NodeName name;
  std::optional<Region> region;
  std::vector<std::string> owner_dids;
  AddrSource source = AddrSource::Local;
  bool reachable = true;
  std::vector<Capability> capabilities;
  std::vector<std::string> supported_alpns;
  std::vector<std::string> deprecated_alpns;
  RoleState role_state;
  Instant up_since;
  std::string binary_version;
  std::uint64_t build_number = 0;
  std::optional<DaemonState> daemon_state;
  std::optional<iri::Iri> wake_endpoint;
  PeerAddress addr;
  std::optional<PeerAddress> socket_addr;       // found through the local discovery socket
  std::optional<PeerAddress> mdns_addr;         // found through the node's own mDNS
  std::optional<PeerAddress> native_mdns_addr;  // found through the system's mDNS

  friend bool operator==(const NodeProfile&, const NodeProfile&) = default;
};

void encode_node_profile(CborWriter& writer, const NodeProfile& profile);
[[nodiscard]] std::vector<std::uint8_t> encode_node_profile(const NodeProfile& profile);
// Reads exactly one item; bytes after it are not looked at.
[[nodiscard]] Decoded<NodeProfile> decode_node_profile(CborReader& reader);
[[nodiscard]] Decoded<NodeProfile> decode_node_profile(std::span<const std::uint8_t> bytes);

// A profile as a member of a declared record (a node-query item, a catalog entry): the
// writer and reader above, unchanged.
template <>
struct WireCodec<NodeProfile> {
  static constexpr std::string_view expecting = "struct NodeProfile";
  static void write(CborWriter& w, const NodeProfile& v, WriteStyle = {}) { encode_node_profile(w, v); }
  static Decoded<void> read(CborReader& r, NodeProfile& out) {
    auto v = decode_node_profile(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static void diagnose(std::string& out, const NodeProfile& v) {
    out += "NodeProfile { node_id: \"";
    out += v.node_id.did();
    out += "\", .. }";
  }
};

// The all-zero key with no transport addresses.
[[nodiscard]] PeerAddress node_profile_default_addr();

// A new host profile: the given id and name, everything else at its default (source local,
// reachable, default role state, `up_since` now, empty versions and lists, default address).
[[nodiscard]] NodeProfile node_profile_defaults(core::NodeId node_id, core::NodeName name);
[[nodiscard]] inline NodeProfile node_profile_new(core::NodeId node_id, core::NodeName name) {
  return node_profile_defaults(std::move(node_id), std::move(name));
}
// A profile for a peer known only by its address: the address's key as node id, a freshly
// generated name, `addr` the given address and `reachable` false.
[[nodiscard]] NodeProfile node_profile_from_public_key(PeerAddress addr);

// The profile builder: each takes the profile and one new value, replaces that field (for
// `node_profile_with_addresses`: the transport addresses of `addr`) and returns the profile.
[[nodiscard]] NodeProfile node_profile_with_owner_dids(NodeProfile p, std::vector<std::string> v);
[[nodiscard]] NodeProfile node_profile_with_capabilities(NodeProfile p, std::vector<Capability> v);
[[nodiscard]] NodeProfile node_profile_with_daemon_state(NodeProfile p, DaemonState v);
[[nodiscard]] NodeProfile node_profile_with_wake_endpoint(NodeProfile p, iri::Iri v);
[[nodiscard]] NodeProfile node_profile_with_binary_version(NodeProfile p, std::string v);
[[nodiscard]] NodeProfile node_profile_with_supported_alpns(NodeProfile p,
                                                            std::vector<std::string> v);
[[nodiscard]] NodeProfile node_profile_with_addresses(NodeProfile p, std::vector<TransportAddr> v);
[[nodiscard]] NodeProfile node_profile_with_region(NodeProfile p, Region v);
// Sets the host workspace of a host's role state; other role states are left as they are.
[[nodiscard]] NodeProfile node_profile_with_role_detail(NodeProfile p, core::WorkspaceId v);

// The most IP socket addresses a dial address takes from a profile.
inline constexpr std::size_t MAX_DIAL_IP_ADDRS = 12;
// The address to dial the profile's node with: its key, then from `socket_addr`,
// `native_mdns_addr`, `mdns_addr` and `addr` in this order each one's IP socket addresses not
// yet taken (at most 12 in all) followed by its relay URLs not yet taken. Custom addresses are
// never taken.
[[nodiscard]] PeerAddress node_profile_to_endpoint_addr(const NodeProfile& profile);

// A node's own address summary once its QUIC endpoint is bound.
struct NodeAddrResponse {
  std::string node_id;  // 64 lower-case hex digits
  std::optional<std::string> relay_url;
  std::uint16_t quic_port = 0;

  static constexpr auto wire() {
    return record("NodeAddrResponse", required("node_id", &NodeAddrResponse::node_id),
                  optional("relay_url", &NodeAddrResponse::relay_url),
                  required("quic_port", &NodeAddrResponse::quic_port));
  }
  friend bool operator==(const NodeAddrResponse&, const NodeAddrResponse&) = default;
};

}  // namespace zinq::protocol
