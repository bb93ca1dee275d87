#pragma once
// Endpoint addresses: a peer's node id and the ordered set of transport addresses at which it
// may be reached (IP socket addresses, relay URLs, or kinds this layer only carries along).
// Plain values.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zinq/core/node_id.hpp"

namespace zinq::endpoint {

using SocketAddr = asio::ip::udp::endpoint;

struct RelayUrl {
  std::string url;
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;
};

// An address kind this endpoint cannot dial but keeps: an id and opaque data.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};

using TransportAddr = std::variant<SocketAddr, RelayUrl, CustomAddr>;

struct EndpointAddr {
  core::NodeId id;
  std::vector<TransportAddr> addrs;  // in order of preference, without repeats

  // The IP socket addresses among `addrs`, in order.
  [[nodiscard]] std::vector<SocketAddr> direct_addresses() const;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// "1.2.3.4:5", "[::1]:5", the relay URL, or "custom:{id}".
[[nodiscard]] std::string to_string(const TransportAddr& addr);

// The same id with 0.0.0.0 made 127.0.0.1 and :: made ::1 (same port), other IP addresses and
// relay URLs unchanged, other kinds left out: how a program on this machine is dialled from
// the addresses it announced.
[[nodiscard]] EndpointAddr localize_unspecified_addrs(const EndpointAddr& addr);

}  // namespace zinq::endpoint
