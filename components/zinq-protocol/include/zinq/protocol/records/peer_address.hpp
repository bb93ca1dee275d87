#pragma once
// Peer addresses as records carry them: a node's Ed25519 key and the set of transport
// addresses (relay URLs, IP socket addresses, and custom kinds that are only carried along)
// at which it may be reached.
//
// Wire forms:
//   IP socket address   {"V4": [[a, b, c, d], port]} or {"V6": [[16 octets], port]}
//   transport address   {"Relay": url} | {"Ip": <IP socket address>} |
//                       {"Custom": {"id": n, "data": {"Heap": [bytes]}}}
//                       ("Inline": {"size": n, "data": [30 bytes]} is read as well)
//   peer address        {"id": [32 key bytes], "addrs": [transport addresses]}
// Octets and key bytes are arrays of unsigned integers (a byte string is read as well).
//
// Plain values; stateless functions.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zinq/core/node_id.hpp"
#include "zinq/protocol/record.hpp"

namespace zinq::protocol {

// An IPv4 or IPv6 address with a port. For IPv4 only the first four octets count.
struct IpSocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};
  std::uint16_t port = 0;

  [[nodiscard]] static IpSocketAddr v4_addr(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  [[nodiscard]] static IpSocketAddr v6_addr(const std::array<std::uint8_t, 16>& ip,
                                            std::uint16_t port);
  friend bool operator==(const IpSocketAddr&, const IpSocketAddr&) = default;
};

// "10.0.0.7:4433", "[::1]:443".
[[nodiscard]] std::string to_string(const IpSocketAddr& addr);

struct RelayAddr {
  std::string url;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};

// An address kind this system does not dial: a transport id and its bytes.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

struct TransportAddr {
  std::variant<RelayAddr, IpSocketAddr, CustomAddr> value;
  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
};

// The all-zero key, made once: a default peer address costs no curve-point check.
[[nodiscard]] const core::NodeId& zero_peer_key();

struct PeerAddress {
  core::NodeId id = zero_peer_key();
  std::vector<TransportAddr> addrs;  // in the set's order, no repeats
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Adds `addr` unless an equal address is already there.
void add_transport_addr(PeerAddress& peer, TransportAddr addr);

template <>
struct WireCodec<IpSocketAddr> {
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, const IpSocketAddr& v, WriteStyle = {});
  static Decoded<void> read(CborReader& r, IpSocketAddr& out);
  static void diagnose(std::string& out, const IpSocketAddr& v);
};

template <>
struct WireCodec<TransportAddr> {
  static constexpr std::string_view expecting = "enum";
  static void write(CborWriter& w, const TransportAddr& v, WriteStyle = {});
  static Decoded<void> read(CborReader& r, TransportAddr& out);
  static void diagnose(std::string& out, const TransportAddr& v);
};

// Reading refuses a key that is not a valid Ed25519 point (the node-id parser's message) and
// drops repeated transport addresses.
template <>
struct WireCodec<PeerAddress> {
  static constexpr std::string_view expecting = "map";
  static void write(CborWriter& w, const PeerAddress& v, WriteStyle = {});
  static Decoded<void> read(CborReader& r, PeerAddress& out);
  static void diagnose(std::string& out, const PeerAddress& v);
};

inline void encode_peer_address(CborWriter& writer, const PeerAddress& peer) {
  write_value(writer, peer);
}
[[nodiscard]] Decoded<PeerAddress> decode_peer_address(CborReader& reader);

}  // namespace zinq::protocol
