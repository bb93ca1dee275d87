// Peer addresses, transport addresses and IP socket addresses on the wire.

#include "zinq/protocol/records/peer_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>
#include <unordered_set>

#include "status_fields.hpp"

namespace zinq::protocol {

namespace {

// In these tables the position is the meaning: the readers below branch on the index of the name
// that was found, so reordering a table changes what is decoded.
constexpr std::array<std::string_view, 2> kFamilies = {"V4", "V6"};
constexpr std::array<std::string_view, 3> kKinds = {"Relay", "Ip", "Custom"};
constexpr std::array<std::string_view, 2> kCustomData = {"Heap", "Inline"};
constexpr std::array<std::string_view, 2> kPeerFields = {"id", "addrs"};
constexpr std::array<std::string_view, 2> kCustomFields = {"id", "data"};
constexpr std::array<std::string_view, 2> kInlineFields = {"size", "data"};
// The inline form carries a buffer of exactly this length, and its `size` tells how many of the
// bytes count.
constexpr std::size_t kInlineCapacity = 30;

// [octets, port]: an array of exactly two elements.
Decoded<void> read_socket_tuple(CborReader& r, IpSocketAddr& out) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Array) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "a tuple of size 2"));
  }
  if (auto e = r.enter(); !e) return e;
  // The caller must have set `out.v6` already, as it decides how many octets are acceptable.
  const std::size_t width = out.v6 ? 16 : 4;
  for (std::uint64_t i = 0;; ++i) {
    auto more = r.has_next(*head, i);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The array may end only after two elements; one that stops after the octets is reported
      // with length 1.
      if (i == 2) break;
      return std::unexpected(RecordError::invalid_length(i, "a tuple of size 2"));
    }
    if (i == 0) {
      auto octets = r.read_byte_data("array");
      if (!octets) return std::unexpected(octets.error());
      if (octets->size() != width) {
        return std::unexpected(RecordError::invalid_length(
            octets->size(), out.v6 ? "an array of length 16" : "an array of length 4"));
      }
      // An IPv4 address fills the first 4 of the 16 octets. The others keep the zeros the caller
      // put there, so equal addresses compare and hash alike.
      std::copy(octets->begin(), octets->end(), out.octets.begin());
    } else if (i == 1) {
      auto port = r.read_unsigned(16);
      if (!port) return std::unexpected(port.error());
      out.port = static_cast<std::uint16_t>(*port);
    } else {
      // Reached at the third element. An array with a declared length reports that, say 5; one of
      // indefinite length reports 3, the number known to be there so far.
      return std::unexpected(RecordError::invalid_length(
          head->indefinite() ? i + 1 : head->argument, "a tuple of size 2"));
    }
  }
  r.leave();
  return {};
}

// The content of a one-entry map whose name was just read; a bare name has none.
Decoded<void> require_content(const EnumHead& head) {
  // A bare name is a valid enum head, but the variants read in this code all need a value, so it
  // is refused here.
  if (head.has_content) return {};
  return std::unexpected(RecordError::invalid_type("unit variant", "newtype variant"));
}

// Accepts the data in two forms, `Heap` as plain bytes and `Inline` as a fixed buffer with a size,
// and stores both as the same byte list. The writer emits `Heap` alone, so an inline address
// changes its form when encoded again.
Decoded<void> read_custom(CborReader& r, CustomAddr& out) {
  auto seen = detail::read_named_fields(r, kCustomFields, [&](std::size_t index) -> Decoded<void> {
    if (index == 0) return detail::store(r.read_unsigned(64), out.id);
    auto head = read_enum_head(r, kCustomData, std::nullopt);
    if (!head) return std::unexpected(head.error());
    if (auto e = require_content(*head); !e) return e;
    if (head->index == 0) {
      auto bytes = r.read_byte_data("array");
      if (!bytes) return std::unexpected(bytes.error());
      out.data = std::move(*bytes);
    } else {
      // Size and buffer are collected first and compared after the map has been read, because
      // neither can be judged before both are there.
      std::uint64_t size = 0;
      std::vector<std::uint8_t> buffer;
      auto inline_seen =
          detail::read_named_fields(r, kInlineFields, [&](std::size_t i) -> Decoded<void> {
            if (i == 0) return detail::store(r.read_unsigned(64), size);
            auto bytes = r.read_byte_data("array");
            if (!bytes) return std::unexpected(bytes.error());
            buffer = std::move(*bytes);
            return {};
          });
      if (!inline_seen) return std::unexpected(inline_seen.error());
      if (auto e = detail::check_required(*inline_seen, kInlineFields,
                                          std::array<std::size_t, 2>{0, 1});
          !e) {
        return e;
      }
      if (buffer.size() != kInlineCapacity) {
        return std::unexpected(RecordError::invalid_length(buffer.size(), "30 bytes"));
      }
      // Must precede the copy below, which would run past the end of the 30-byte buffer for a
      // larger size.
      if (size > kInlineCapacity) {
        return std::unexpected(RecordError::invalid_value(
            "integer `" + std::to_string(size) + "`", "an inline size of at most 30"));
      }
      // With a size of 5, the first 5 bytes are kept and the other 25 dropped.
      out.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    }
    r.leave();
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  return detail::check_required(*seen, kCustomFields, std::array<std::size_t, 2>{0, 1});
}

// Hash for the set that removes repeats from long address lists. Addresses that compare equal must
// hash equally, so what goes in here has to be part of the comparison too.
struct TransportAddrHash {
  std::size_t operator()(const TransportAddr& a) const noexcept {
    std::string_view bytes;
    std::size_t seed = a.value.index();
    if (const auto* relay = std::get_if<RelayAddr>(&a.value)) {
      bytes = relay->url;
    } else if (const auto* ip = std::get_if<IpSocketAddr>(&a.value)) {
      bytes = std::string_view(reinterpret_cast<const char*>(ip->octets.data()), ip->octets.size());
      // The 65536 for IPv6 lies above the highest port, 65535, so the family can't be mistaken for
      // a different port.
      seed = seed * 131 + ip->port + (ip->v6 ? 65536 : 0);
    } else {
      const auto& custom = std::get<CustomAddr>(a.value);
      bytes = std::string_view(reinterpret_cast<const char*>(custom.data.data()), custom.data.size());
      seed = seed * 131 + std::hash<std::uint64_t>{}(custom.id);
    }
    return std::hash<std::string_view>{}(bytes) ^ (seed * 0x9E3779B97F4A7C15ull);
  }
};

// The endpoint keys this thread validated last, by a slot their first bytes choose. Gossip and
// catalogs meet the same few keys again and again; a key that was a curve point stays one, so
// a hit skips the point check (a few microseconds, a tenth of a heartbeat's verification).
class KeyMemo {
 public:
  Decoded<core::NodeId> node_id(std::span<const std::uint8_t, 32> key) {
    std::uint64_t first;
    // Copied rather than read through a cast pointer, since the key bytes need not be aligned for
    // a 64-bit integer.
    std::memcpy(&first, key.data(), sizeof first);
    // The shift folds higher bits into the six that choose among 64 slots. A value of 2 to the
    // power of 29 has zeros in its low six bits, yet the fold brings in a 1 and it lands in slot
    // 1.
    auto& slot = slots_[(first ^ (first >> 29)) % kSlots];
    // The slot depends on 8 bytes, so all 32 are compared before a hit counts. Keys that share a
    // slot merely displace each other.
    if (slot && std::equal(key.begin(), key.end(), slot->bytes().begin())) return *slot;
    auto id = core::node_id_from_bytes(std::span<const std::uint8_t>(key));
    // A rejected key is not remembered: it leaves the slot as it was and is checked anew next
    // time.
    if (!id) return std::unexpected(detail::name_error(id.error()));
    slot = *id;
    return std::move(*id);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  std::array<std::optional<core::NodeId>, kSlots> slots_;
};

// Lists longer than this are deduplicated through a hash set rather than by scanning.
constexpr std::size_t kLinearDedupLimit = 16;

}  // namespace

// The static is created on the first call, safely even when threads race for it, and the returned
// reference stays valid afterwards.
const core::NodeId& zero_peer_key() {
  static const core::NodeId zero = core::zero_node_id();
  return zero;
}

IpSocketAddr IpSocketAddr::v4_addr(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  IpSocketAddr out;
  std::copy(ip.begin(), ip.end(), out.octets.begin());
  out.port = port;
  return out;
}

IpSocketAddr IpSocketAddr::v6_addr(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  IpSocketAddr out;
  out.v6 = true;
  out.octets = ip;
  out.port = port;
  return out;
}

std::string to_string(const IpSocketAddr& addr) {
  // Sized for the longest IPv6 text, which covers IPv4 as well, and zeroed so that it is a
  // terminated string from the start.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(addr.v6 ? AF_INET6 : AF_INET, addr.octets.data(), text, sizeof text);
  // The brackets keep the colons inside an IPv6 address apart from the one before the port.
  std::string out = addr.v6 ? "[" + std::string(text) + "]" : std::string(text);
  return out + ":" + std::to_string(addr.port);
}

void add_transport_addr(PeerAddress& peer, TransportAddr addr) {
  // A scan of the whole list, fine for short ones; the reader of peer addresses switches to a set
  // when a list grows.
  if (std::find(peer.addrs.begin(), peer.addrs.end(), addr) == peer.addrs.end()) {
    peer.addrs.push_back(std::move(addr));
  }
}

// ---------------------------------------------------------------------------------------
// IP socket address.

void WireCodec<IpSocketAddr>::write(CborWriter& w, const IpSocketAddr& v, WriteStyle) {
  w.map_head(1);
  w.text(v.v6 ? "V6" : "V4");
  w.array_head(2);
  // Writes just the octets the family uses, 4 or 16, which is the count the reader insists on.
  w.byte_array(std::span(v.octets.data(), v.v6 ? 16 : 4));
  w.unsigned_int(v.port);
}

Decoded<void> WireCodec<IpSocketAddr>::read(CborReader& r, IpSocketAddr& out) {
  auto head = read_enum_head(r, kFamilies, std::nullopt);
  if (!head) return std::unexpected(head.error());
  if (auto e = require_content(*head); !e) return e;
  // Clears whatever `out` held before. Without this, an IPv4 address read over an IPv6 one would
  // keep 12 old octets behind its own 4.
  out = IpSocketAddr{};
  // Index 1 is `V6` in `kFamilies`; this has to be set before the tuple is read, which takes its
  // width from it.
  out.v6 = head->index == 1;
  if (auto e = read_socket_tuple(r, out); !e) return e;
  r.leave();
  return {};
}

void WireCodec<IpSocketAddr>::diagnose(std::string& out, const IpSocketAddr& v) {
  out += v.v6 ? "V6(" : "V4(";
  out += to_string(v);
  out += ')';
}

// ---------------------------------------------------------------------------------------
// Transport address.

void WireCodec<TransportAddr>::write(CborWriter& w, const TransportAddr& v, WriteStyle) {
  w.map_head(1);
  if (const auto* relay = std::get_if<RelayAddr>(&v.value)) {
    w.text("Relay");
    w.text(relay->url);
  } else if (const auto* ip = std::get_if<IpSocketAddr>(&v.value)) {
    w.text("Ip");
    write_value(w, *ip);
  } else {
    const auto& custom = std::get<CustomAddr>(v.value);
    w.text("Custom");
    w.map_head(2);
    w.text("id");
    w.unsigned_int(custom.id);
    w.text("data");
    w.map_head(1);
    w.text("Heap");
    w.byte_array(custom.data);
  }
}

Decoded<void> WireCodec<TransportAddr>::read(CborReader& r, TransportAddr& out) {
  auto head = read_enum_head(r, kKinds, std::nullopt);
  if (!head) return std::unexpected(head.error());
  if (auto e = require_content(*head); !e) return e;
  // Starts out as success, so the relay case, which returns its own error directly, needn't touch
  // it.
  Decoded<void> result;
  switch (head->index) {
    case 0: {
      auto url = r.read_text();
      if (!url) return std::unexpected(url.error());
      out.value = RelayAddr{std::move(*url)};
      break;
    }
    case 1: {
      IpSocketAddr ip;
      // The value is stored before `result` is examined, so after an error `out` may hold a
      // half-read address and mustn't be used.
      result = read_value(r, ip);
      out.value = ip;
      break;
    }
    default: {
      CustomAddr custom;
      result = read_custom(r, custom);
      out.value = std::move(custom);
      break;
    }
  }
  if (!result) return result;
  r.leave();
  return {};
}

void WireCodec<TransportAddr>::diagnose(std::string& out, const TransportAddr& v) {
  if (const auto* relay = std::get_if<RelayAddr>(&v.value)) {
    out += "Relay(";
    append_quoted(out, relay->url);
    out += ')';
  } else if (const auto* ip = std::get_if<IpSocketAddr>(&v.value)) {
    out += "Ip(";
    append_diagnostic(out, *ip);
    out += ')';
  } else {
    out += "Custom(" + std::to_string(std::get<CustomAddr>(v.value).id) + ")";
  }
}

// ---------------------------------------------------------------------------------------
// Peer address.

void WireCodec<PeerAddress>::write(CborWriter& w, const PeerAddress& v, WriteStyle) {
  w.map_head(2);
  w.text("id");
  w.byte_array(v.id.bytes());
  w.text("addrs");
  w.array_head(v.addrs.size());
  for (const auto& addr : v.addrs) write_value(w, addr);
}

Decoded<void> WireCodec<PeerAddress>::read(CborReader& r, PeerAddress& out) {
  // Entries are appended to this list and checked against it, so leftovers from an earlier use
  // would mix with the new ones.
  out.addrs.clear();
  auto seen = detail::read_named_fields(r, kPeerFields, [&](std::size_t index) -> Decoded<void> {
    if (index == 0) {
      auto key = r.read_byte_data("array");
      if (!key) return std::unexpected(key.error());
      // The length must be settled before the fixed 32-byte view is made below, since a shorter
      // key would be read past its end.
      if (key->size() != 32) {
        return std::unexpected(RecordError::invalid_length(key->size(), "32 bytes"));
      }
      // One memo per thread, kept between calls: it needs no lock, and keys checked in one message
      // are still known in the next.
      thread_local KeyMemo memo;
      auto id = memo.node_id(std::span<const std::uint8_t, 32>(key->data(), 32));
      if (!id) return std::unexpected(id.error());
      out.id = std::move(*id);
      return {};
    }
    auto head = r.read_head_skip_tags();
    if (!head) return std::unexpected(head.error());
    if (head->major != Major::Array) {
      return std::unexpected(RecordError::invalid_type(describe_item(*head), "array"));
    }
    if (auto e = r.enter(); !e) return e;
    std::unordered_set<TransportAddr, TransportAddrHash> taken;
    for (std::uint64_t i = 0;; ++i) {
      auto more = r.has_next(*head, i);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      TransportAddr addr;
      if (auto e = read_value(r, addr); !e) return e;
      // The first 16 distinct addresses are compared by scanning, so ordinary short lists never
      // build the set.
      if (out.addrs.size() < kLinearDedupLimit) {
        add_transport_addr(out, std::move(addr));
        continue;
      }
      // Runs once, for the first address that arrives when 16 are already held. The set takes over
      // those 16, and from then on it grows along with the list.
      if (taken.empty()) taken.insert(out.addrs.begin(), out.addrs.end());
      // The set takes a copy, which leaves `addr` intact for the move into the list. A repeat is
      // dropped, and the order of arrival is kept.
      if (taken.insert(addr).second) out.addrs.push_back(std::move(addr));
    }
    r.leave();
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // Both keys are needed; an empty `addrs` list is accepted, a missing one is not.
  return detail::check_required(*seen, kPeerFields, std::array<std::size_t, 2>{0, 1});
}

void WireCodec<PeerAddress>::diagnose(std::string& out, const PeerAddress& v) {
  DiagnosticRecord rec(out, "PeerAddress");
  rec.field("id");
  append_quoted(out, v.id.did());
  rec.field("addrs");
  append_diagnostic(out, v.addrs);
  rec.finish();
}

// Wraps the codec's fill-in style of reading, so that callers get either a complete address or an
// error and never see a half-filled one.
Decoded<PeerAddress> decode_peer_address(CborReader& reader) {
  PeerAddress out;
  if (auto r = read_value(reader, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zinq::protocol
