#pragma once
// NodeCriterion: one condition of a node query, and its CBOR form. A criterion without a
// value is its name as text ("IsHost"); one with a value is a one-entry map from its name to
// the value ({"HasCapability": "Gql"}, {"HasAnyNodeId": ["did:key:...", ...]}).
//
// Reading a name this system does not know gives `Unknown`, so queries from newer peers still
// read: a bare unknown text, and a one-entry map under an unknown name (or under "Unknown"),
// whose value is then skipped whole. A bare text naming a criterion that carries a value is
// refused ("invalid type: unit variant, expected newtype variant"), and so is a one-entry map
// naming a criterion without one unless its value is null: nothing is ever left half-read.
//
// Plain values; stateless functions.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zinq/core/name.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/protocol/records/storage_pressure.hpp"

namespace zinq::protocol {

// The criteria one by one; NodeCriterion names them as its members.
namespace criteria {

struct HasCapability {
  Capability capability = Capability::Sparql;
  friend bool operator==(const HasCapability&, const HasCapability&) = default;
};
struct MaxStoragePressure {
  StoragePressure pressure = StoragePressure::Low;
  friend bool operator==(const MaxStoragePressure&, const MaxStoragePressure&) = default;
};
struct MinPageCount {
  std::uint64_t count = 0;
  friend bool operator==(const MinPageCount&, const MinPageCount&) = default;
};
struct BinaryVersionPrefix {
  std::string prefix;
  friend bool operator==(const BinaryVersionPrefix&, const BinaryVersionPrefix&) = default;
};
struct SupportsAlpn {
  std::string alpn;
  friend bool operator==(const SupportsAlpn&, const SupportsAlpn&) = default;
};
struct HostsWorkspace {
  core::WorkspaceId workspace_id;
  friend bool operator==(const HostsWorkspace&, const HostsWorkspace&) = default;
};
struct IsGateway {
  friend bool operator==(const IsGateway&, const IsGateway&) = default;
};
struct IsHost {
  friend bool operator==(const IsHost&, const IsHost&) = default;
};
struct IsZivurerav {
  friend bool operator==(const IsZivurerav&, const IsZivurerav&) = default;
};
struct OwnedBy {
  std::string did;
  friend bool operator==(const OwnedBy&, const OwnedBy&) = default;
};
struct HasName {
  core::NodeName name;
  friend bool operator==(const HasName&, const HasName&) = default;
};
struct HasAnyNodeId {
  std::vector<core::NodeId> node_ids;
  friend bool operator==(const HasAnyNodeId&, const HasAnyNodeId&) = default;
};
struct RandomSample {
  friend bool operator==(const RandomSample&, const RandomSample&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace criteria

struct NodeCriterion {
  using HasCapability = criteria::HasCapability;
  using MaxStoragePressure = criteria::MaxStoragePressure;
  using MinPageCount = criteria::MinPageCount;
  using BinaryVersionPrefix = criteria::BinaryVersionPrefix;
  using SupportsAlpn = criteria::SupportsAlpn;
  using HostsWorkspace = criteria::HostsWorkspace;
  using IsGateway = criteria::IsGateway;
  using IsHost = criteria::IsHost;
  using IsZivurerav = criteria::IsZivurerav;
  using OwnedBy = criteria::OwnedBy;
  using HasName = criteria::HasName;
  using HasAnyNodeId = criteria::HasAnyNodeId;
  using RandomSample = criteria::RandomSample;
  using Unknown = criteria::Unknown;

  std::variant<HasCapability, MaxStoragePressure, MinPageCount, BinaryVersionPrefix,
               SupportsAlpn, HostsWorkspace, IsGateway, IsHost, IsZivurerav, OwnedBy, HasName,
               HasAnyNodeId, RandomSample, Unknown>
      value;

  friend bool operator==(const NodeCriterion&, const NodeCriterion&) = default;
};

// The variant names in declaration order.
inline constexpr std::array<std::string_view, 14> NODE_CRITERION_NAMES = {
    "HasCapability", "MaxStoragePressure", "MinPageCount", "BinaryVersionPrefix",
    "SupportsAlpn",  "HostsWorkspace",     "IsGateway",    "IsHost",
    "IsZivurerav",   "OwnedBy",            "HasName",      "HasAnyNodeId",
    "RandomSample",  "Unknown"};

void encode_node_criterion(CborWriter& writer, const NodeCriterion& criterion);
[[nodiscard]] Decoded<NodeCriterion> decode_node_criterion(CborReader& reader);

// Whether `profile` satisfies `criterion`, as the node catalog judges it. `RandomSample` and
// `Unknown` hold for every profile.
[[nodiscard]] bool node_criterion_matches(const NodeCriterion& criterion,
                                          const NodeProfile& profile);

template <>
struct WireCodec<NodeCriterion> {
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, const NodeCriterion& v, WriteStyle = {}) {
    encode_node_criterion(w, v);
  }
  static Decoded<void> read(CborReader& r, NodeCriterion& out) {
    auto v = decode_node_criterion(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static void diagnose(std::string& out, const NodeCriterion& v);
};

}  // namespace zinq::protocol
