// The node profile: its writer and reader, the constructors and the dial address.

#include "zinq/protocol/records/node_profile.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "status_fields.hpp"
#include "zinq/core/node_ref.hpp"

namespace zinq::protocol {

namespace {

// Positions in `kNames`. `read_named_fields` reports a key by its position and `read_part`
// switches on these constants, so both lists must keep the same order. `kFieldCount` has to stay
// last because it sizes the name array.
enum Field : std::size_t {
  kNodeId,
  kKind,
  kName,
  kRegion,
  kOwnerDids,
  kSource,
  kReachable,
  kCapabilities,
  kSupportedAlpns,
  kDeprecatedAlpns,
  kRoleState,
  kUpSince,
  kBinaryVersion,
  kBuildNumber,
  kDaemonState,
  kWakeEndpoint,
  kAddr,
  kSocketAddr,
  kMdnsAddr,
  kNativeMdnsAddr,
  kFieldCount,
};

// A name moved without its constant would send one key's value into another field. A name left out
// wouldn't stop the build either: the array would just end in an empty entry.
constexpr std::array<std::string_view, kFieldCount> kNames = {
    "node_id",          "kind",           "name",           "region",
    "owner_dids",       "source",         "reachable",      "capabilities",
    "supported_alpns",  "deprecated_alpns", "role_state",   "up_since",
    "binary_version",   "build_number",   "daemon_state",   "wake_endpoint",
    "addr",             "socket_addr",    "mdns_addr",      "native_mdns_addr"};

// Keys without which decoding fails. `role_state` and `addr` are not among them although the
// writer always emits both, so profiles lacking them are still accepted. The size is spelled out
// and must grow with the list.
constexpr std::array<std::size_t, 8> kRequired = {kNodeId,         kKind,    kName,
                                                  kCapabilities,   kSupportedAlpns,
                                                  kUpSince,        kBinaryVersion,
                                                  kBuildNumber};

void write_texts(CborWriter& w, const std::vector<std::string>& texts) {
  w.array_head(texts.size());
  for (const auto& t : texts) w.text(t);
}

// The fields of a profile as they arrive; the profile is assembled once all are read.
struct Parts {
  // Optional, as is `name`, so that "not read yet" can be told apart from a value. The decoder
  // dereferences both only after the check for required keys.
  std::optional<core::NodeId> node_id;
  NodeKind kind = NodeKind::Host;
  std::optional<core::NodeName> name;
  std::optional<Region> region;
  std::vector<std::string> owner_dids;
  // The initial values of `source` and `reachable` are the ones the writer leaves out, so an
  // omitted key decodes to what was encoded. Changing one side alone would alter profiles on their
  // way through.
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
  // Stays empty when the key is missing, and the decoder then puts in the default address.
  std::optional<PeerAddress> addr;
  std::optional<PeerAddress> socket_addr;
  std::optional<PeerAddress> mdns_addr;
  std::optional<PeerAddress> native_mdns_addr;
};

// Null and undefined both clear `out`; for anything else `read` has to consume the value and fill
// `out` itself, since its result carries nothing but success or an error.
template <class T, class Read>
Decoded<void> read_nullable(CborReader& r, std::optional<T>& out, Read&& read) {
  auto absent = r.take_null_or_undefined();
  if (!absent) return std::unexpected(absent.error());
  if (*absent) {
    out.reset();
    return {};
  }
  return read();
}

Decoded<void> read_peer(CborReader& r, std::optional<PeerAddress>& out) {
  // `emplace` creates the address before it is read, so a failed read leaves a partly filled one
  // behind. That does no harm, as the decoder drops all parts on an error.
  return read_nullable(r, out, [&] { return read_value(r, out.emplace()); });
}

// Consumes the value of one key and stores it in the matching part. The cases cover every constant
// but `kNativeMdnsAddr`, which `default` takes, so a new field needs a case of its own or it would
// be read as that address.
Decoded<void> read_part(CborReader& r, Parts& p, std::size_t index) {
  switch (index) {
    case kNodeId: {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      auto id = core::parse_node_id_text(*text);
      if (!id) return std::unexpected(detail::name_error(id.error()));
      p.node_id = std::move(*id);
      return {};
    }
    case kKind:
      return read_value(r, p.kind);
    case kName: {
      auto text = r.read_text();
      if (!text) return std::unexpected(text.error());
      auto name = core::node_name_from_string(std::move(*text));
      if (!name) return std::unexpected(detail::name_error(name.error()));
      p.name = std::move(*name);
      return {};
    }
    case kRegion:
      return read_nullable(r, p.region, [&]() -> Decoded<void> {
        if (auto e = read_value(r, p.region.emplace()); !e) return e;
        // Has to follow the read, because it works on the region just stored.
        fill_region_display_name(*p.region);
        return {};
      });
    case kOwnerDids:
      return read_value(r, p.owner_dids);
    case kSource:
      return read_value(r, p.source);
    case kReachable:
      return detail::store(r.read_bool(), p.reachable);
    case kCapabilities:
      return read_value(r, p.capabilities);
    case kSupportedAlpns:
      return read_value(r, p.supported_alpns);
    case kDeprecatedAlpns:
      return read_value(r, p.deprecated_alpns);
    case kRoleState:
      return detail::store(decode_role_state(r), p.role_state);
    case kUpSince:
      return read_value(r, p.up_since);
    case kBinaryVersion:
      return detail::store(r.read_text(), p.binary_version);
    case kBuildNumber:
      return detail::store(r.read_unsigned(64), p.build_number);
    case kDaemonState:
      return read_nullable(r, p.daemon_state,
                           [&] { return read_value(r, p.daemon_state.emplace()); });
    case kWakeEndpoint:
      return read_nullable(r, p.wake_endpoint, [&]() -> Decoded<void> {
        auto text = r.read_text();
        if (!text) return std::unexpected(text.error());
        auto iri = iri::iri_parse_owned(std::move(*text));
        // A malformed endpoint fails the whole profile; it is not treated as an absent one.
        if (!iri) {
          return std::unexpected(RecordError::semantic("failed to parse as Iri: " +
                                                       iri::fmt_iri_parse_error(iri.error().error)));
        }
        p.wake_endpoint = std::move(*iri);
        return {};
      });
    case kAddr:
      // Read without the null check that the three addresses below get: leaving the key out is the
      // way to ask for the default.
      return detail::store(decode_peer_address(r), p.addr);
    case kSocketAddr:
      return read_peer(r, p.socket_addr);
    case kMdnsAddr:
      return read_peer(r, p.mdns_addr);
    default:
      return read_peer(r, p.native_mdns_addr);
  }
}

}  // namespace

void encode_node_profile(CborWriter& w, const NodeProfile& p) {
  // The 10 stands for the keys written unconditionally, and each condition adds 0 or 1. A profile
  // whose only extras are a region and `reachable` being false has 12 entries. The conditions must
  // mirror the `if`s below exactly, because the map head fixes the number of entries before they
  // are written and a mismatch would make a reader misjudge where the map ends.
  const std::size_t count =
      10 + p.region.has_value() + !p.owner_dids.empty() + (p.source != AddrSource::Local) +
      !p.reachable + !p.deprecated_alpns.empty() + p.daemon_state.has_value() +
      p.wake_endpoint.has_value() + p.socket_addr.has_value() + p.mdns_addr.has_value() +
      p.native_mdns_addr.has_value();
  w.map_head(count);
  w.text("node_id");
  w.text(p.node_id.did());
  w.text("kind");
  encode_node_kind(w, p.kind);
  w.text("name");
  w.text(p.name.str());
  if (p.region) {
    w.text("region");
    write_value(w, *p.region);
  }
  if (!p.owner_dids.empty()) {
    w.text("owner_dids");
    write_texts(w, p.owner_dids);
  }
  if (p.source != AddrSource::Local) {
    w.text("source");
    write_value(w, p.source);
  }
  // The key is present only to say false; a reader takes its absence as true.
  if (!p.reachable) {
    w.text("reachable");
    w.boolean(false);
  }
  w.text("capabilities");
  write_value(w, p.capabilities);
  w.text("supported_alpns");
  write_texts(w, p.supported_alpns);
  if (!p.deprecated_alpns.empty()) {
    w.text("deprecated_alpns");
    write_texts(w, p.deprecated_alpns);
  }
  w.text("role_state");
  encode_role_state(w, p.role_state);
  w.text("up_since");
  write_value(w, p.up_since);
  w.text("binary_version");
  w.text(p.binary_version);
  w.text("build_number");
  w.unsigned_int(p.build_number);
  if (p.daemon_state) {
    w.text("daemon_state");
    encode_daemon_state(w, *p.daemon_state);
  }
  if (p.wake_endpoint) {
    w.text("wake_endpoint");
    w.text(p.wake_endpoint->str());
  }
  w.text("addr");
  encode_peer_address(w, p.addr);
  // The three optional addresses share one loop. Skipping an empty one agrees with the `has_value`
  // terms in the count above.
  const std::pair<std::string_view, const std::optional<PeerAddress>*> learned[] = {
      {"socket_addr", &p.socket_addr},
      {"mdns_addr", &p.mdns_addr},
      {"native_mdns_addr", &p.native_mdns_addr}};
  for (const auto& [key, peer] : learned) {
    if (!*peer) continue;
    w.text(key);
    encode_peer_address(w, **peer);
  }
}

std::vector<std::uint8_t> encode_node_profile(const NodeProfile& profile) {
  CborWriter w;
  // A first guess at the size to spare early reallocations, not a limit.
  w.reserve(512);
  encode_node_profile(w, profile);
  return w.take();
}

Decoded<NodeProfile> decode_node_profile(CborReader& r) {
  Parts p;
  // Values are gathered in `p` first, so the profile can be built in one go, whatever order the
  // keys had.
  auto seen = detail::read_named_fields(r, kNames, [&](std::size_t i) { return read_part(r, p, i); });
  if (!seen) return std::unexpected(seen.error());
  // Must come before the profile is assembled: `node_id` and `name` are dereferenced there without
  // another test.
  if (auto e = detail::check_required(*seen, kNames, kRequired); !e) return std::unexpected(e.error());
  NodeProfile out{.node_id = std::move(*p.node_id),
                  .kind = p.kind,
                  .name = std::move(*p.name),
                  .region = std::move(p.region),
                  .owner_dids = std::move(p.owner_dids),
                  .source = p.source,
                  .reachable = p.reachable,
                  .capabilities = std::move(p.capabilities),
                  .supported_alpns = std::move(p.supported_alpns),
                  .deprecated_alpns = std::move(p.deprecated_alpns),
                  .role_state = std::move(p.role_state),
                  .up_since = p.up_since,
                  .binary_version = std::move(p.binary_version),
                  .build_number = p.build_number,
                  .daemon_state = std::move(p.daemon_state),
                  .wake_endpoint = std::move(p.wake_endpoint),
                  .addr = p.addr ? std::move(*p.addr) : node_profile_default_addr(),
                  .socket_addr = std::move(p.socket_addr),
                  .mdns_addr = std::move(p.mdns_addr),
                  .native_mdns_addr = std::move(p.native_mdns_addr)};
  return out;
}

Decoded<NodeProfile> decode_node_profile(std::span<const std::uint8_t> bytes) {
  CborReader reader(bytes);
  return decode_node_profile(reader);
}

// Carries no transport addresses, so it adds nothing to the dial address built below.
PeerAddress node_profile_default_addr() { return PeerAddress{zero_peer_key(), {}}; }

// Fields not named here keep the defaults of `NodeProfile`. The start time is the moment of the
// call, cast to nanoseconds because the resolution of `system_clock` differs between platforms.
NodeProfile node_profile_defaults(core::NodeId node_id, core::NodeName name) {
  return NodeProfile{
      .node_id = std::move(node_id),
      .name = std::move(name),
      .up_since = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now()),
      .addr = node_profile_default_addr(),
  };
}

NodeProfile node_profile_from_public_key(PeerAddress addr) {
  // The id is copied before `addr` is moved into the profile, which needs the id both as its own
  // and inside the address.
  core::NodeId id = addr.id;
  NodeProfile out = node_profile_defaults(std::move(id), core::generate_node_name());
  out.addr = std::move(addr);
  // Knowing a key and an address doesn't show that the node answers, so the profile starts as
  // unreachable.
  out.reachable = false;
  return out;
}

// This and the following helpers take the profile by value and return the changed copy. Calls can
// therefore be chained, and a caller's own profile stays as it was unless it is moved in.
NodeProfile node_profile_with_owner_dids(NodeProfile p, std::vector<std::string> v) {
  p.owner_dids = std::move(v);
  return p;
}
NodeProfile node_profile_with_capabilities(NodeProfile p, std::vector<Capability> v) {
  p.capabilities = std::move(v);
  return p;
}
NodeProfile node_profile_with_daemon_state(NodeProfile p, DaemonState v) {
  p.daemon_state = std::move(v);
  return p;
}
NodeProfile node_profile_with_wake_endpoint(NodeProfile p, iri::Iri v) {
  p.wake_endpoint = std::move(v);
  return p;
}
NodeProfile node_profile_with_binary_version(NodeProfile p, std::string v) {
  p.binary_version = std::move(v);
  return p;
}
NodeProfile node_profile_with_supported_alpns(NodeProfile p, std::vector<std::string> v) {
  p.supported_alpns = std::move(v);
  return p;
}
NodeProfile node_profile_with_addresses(NodeProfile p, std::vector<TransportAddr> v) {
  // Replaces the list but keeps the peer id. Adding one by one drops repeats and keeps the order
  // of first appearance.
  p.addr.addrs.clear();
  for (auto& addr : v) add_transport_addr(p.addr, std::move(addr));
  return p;
}
NodeProfile node_profile_with_region(NodeProfile p, Region v) {
  p.region = std::move(v);
  return p;
}
NodeProfile node_profile_with_role_detail(NodeProfile p, core::WorkspaceId v) {
  // The workspace has a place only in the host role; for other roles the profile is returned
  // unchanged, without an error.
  if (auto* host = std::get_if<RoleState::Host>(&p.role_state.value)) {
    host->host_workspace_id = std::move(v);
  }
  return p;
}

// Merges up to four address lists into one without repeats. The id comes from `node_id`, not from
// the ids inside the merged addresses.
PeerAddress node_profile_to_endpoint_addr(const NodeProfile& profile) {
  PeerAddress out{profile.node_id, {}};
  std::vector<IpSocketAddr> ips;
  // The views point into the profile's own relay addresses, which outlive this call, so no strings
  // are copied.
  std::unordered_set<std::string_view> relays;
  // The order is a priority. IP addresses share one cap over all sources, so earlier sources fill
  // the places first, and if `socket_addr` alone reaches the cap, the later sources contribute no
  // IP addresses.
  const PeerAddress* sources[] = {
      profile.socket_addr ? &*profile.socket_addr : nullptr,
      profile.native_mdns_addr ? &*profile.native_mdns_addr : nullptr,
      profile.mdns_addr ? &*profile.mdns_addr : nullptr,
      &profile.addr,
  };
  for (const PeerAddress* source : sources) {
    if (!source) continue;
    for (const auto& addr : source->addrs) {
      const auto* ip = std::get_if<IpSocketAddr>(&addr.value);
      if (!ip || ips.size() >= MAX_DIAL_IP_ADDRS) continue;
      // A repeated address uses up no place under the cap.
      if (std::find(ips.begin(), ips.end(), *ip) != ips.end()) continue;
      ips.push_back(*ip);
      out.addrs.push_back(addr);
    }
    // A second pass puts a source's relays behind its IP addresses. Relays are not capped, so they
    // still get in when the IP places are gone. Custom addresses match neither pass and are left
    // out.
    for (const auto& addr : source->addrs) {
      const auto* relay = std::get_if<RelayAddr>(&addr.value);
      if (!relay) continue;
      if (!relays.insert(relay->url).second) continue;
      out.addrs.push_back(addr);
    }
  }
  return out;
}

}  // namespace zinq::protocol
