/*
 * Converts endpoint tickets between JSON text and addresses, and turns the JSON body of a node
 * address response into a NodeAddrResponse. Failures come back as values. The response reader
 * checks one field at a time and stops at the first fault, so a body with several faults reports
 * only the earliest check. It does not ask whether a relay is configured; require_relay_url is a
 * separate step on a response already read.
 */
#include "zinq/client_quic/ticket.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "zinq/client_quic/json_reading.hpp"
#include "zinq/endpoint/profile_addr.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"

namespace zinq::client_quic {

std::expected<endpoint::EndpointAddr, QuicClientError> parse_endpoint_ticket(
    std::string_view text) {
  auto addr = node_mgmt::endpoint_addr_from_json(text);
  if (!addr) return std::unexpected(QuicClientError::parse("invalid ticket: " + addr.error()));
  return std::move(*addr);
}

std::string endpoint_ticket_text(const endpoint::EndpointAddr& addr) {
  return node_mgmt::endpoint_addr_to_json(addr);
}

std::expected<protocol::NodeAddrResponse, std::string> read_node_addr_response(
    std::string_view body) {
  auto parsed = parse_watched(body, 1, {"node_id", "quic_port", "relay_url"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected("invalid type: " + json_kind(doc) + ", expected struct NodeAddrResponse");
  }
  protocol::NodeAddrResponse out;
  auto id = doc.find("node_id");
  if (id == doc.end()) return std::unexpected(std::string("missing field `node_id`"));
  if (!id->is_string()) return std::unexpected("invalid type: " + json_kind(*id) + ", expected a string");
  out.node_id = id->get<std::string>();
  auto port = doc.find("quic_port");
  if (port == doc.end()) return std::unexpected(std::string("missing field `quic_port`"));
  // A negative integer such as -1 fails here and becomes an invalid value below, while 4242.5 or
  // "4242" is an invalid type.
  if (port->is_number_unsigned() || (port->is_number_integer() && port->get<std::int64_t>() >= 0)) {
    auto value = port->get<std::uint64_t>();
    // The range is checked before the cast, because 65536 would wrap to 0. Port 0 itself passes
    // this reader.
    if (value > 65535) return std::unexpected("invalid value: " + json_kind(*port) + ", expected u16");
    out.quic_port = static_cast<std::uint16_t>(value);
  } else if (port->is_number_integer()) {
    return std::unexpected("invalid value: " + json_kind(*port) + ", expected u16");
  } else {
    return std::unexpected("invalid type: " + json_kind(*port) + ", expected u16");
  }
  // A missing relay_url and an explicit null are treated alike: the field keeps its default.
  if (auto relay = doc.find("relay_url"); relay != doc.end() && !relay->is_null()) {
    if (!relay->is_string()) {
      return std::unexpected("invalid type: " + json_kind(*relay) + ", expected a string");
    }
    out.relay_url = relay->get<std::string>();
  }
  return out;
}

// Only the outcome of the check is passed on, its success value is dropped.
std::expected<void, std::string> require_relay_url(const protocol::NodeAddrResponse& response) {
  auto checked =
      endpoint::check_relay_configured(response.node_id, response.quic_port, response.relay_url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace zinq::client_quic
