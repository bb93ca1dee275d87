#pragma once
// The node-query stream request as the client writes it (message kind 172): a CBOR map of
// "version", "request_id" (16 bytes), "criteria" (left out entirely when there are none),
// "ttl" and "max_results", in that order.

#include <cstdint>
#include <optional>
#include <vector>

#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/query_stream.hpp"

namespace zinq::client_quic {

struct NodeQueryStreamRequest {
  std::uint32_t version = 1;
  protocol::RequestId request_id{};
  std::optional<std::vector<protocol::NodeCriterion>> criteria;  // none: no criteria
  std::uint8_t ttl = 0;
  std::uint16_t max_results = 0;

  static constexpr auto wire() {
    using R = NodeQueryStreamRequest;
    return protocol::record("NodeQueryStreamRequest", protocol::required("version", &R::version),
                            protocol::required("request_id", &R::request_id),
                            protocol::optional("criteria", &R::criteria).omit_when_absent(),
                            protocol::required("ttl", &R::ttl),
                            protocol::required("max_results", &R::max_results));
  }
};

// The request of a query with these criteria (an empty list leaves the member out).
[[nodiscard]] NodeQueryStreamRequest node_query_stream_request(
    protocol::RequestId request_id, std::vector<protocol::NodeCriterion> criteria,
    std::uint8_t ttl, std::uint16_t max_results, std::uint32_t version = 1);

// The request's CBOR bytes, and its whole frame of kind NodeQueryStreamRequest.
[[nodiscard]] std::vector<std::uint8_t> write_node_query_stream_request(
    const NodeQueryStreamRequest& request);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>
encode_node_query_stream_request_frame(const NodeQueryStreamRequest& request);

}  // namespace zinq::client_quic
