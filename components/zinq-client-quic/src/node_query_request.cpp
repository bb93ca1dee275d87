/*
 * Assembles a node-query stream request from its parts and encodes it, either as a bare message or
 * wrapped in a typed frame.
 */
#include "zinq/client_quic/node_query_request.hpp"

namespace zinq::client_quic {

NodeQueryStreamRequest node_query_stream_request(protocol::RequestId request_id,
                                                 std::vector<protocol::NodeCriterion> criteria,
                                                 std::uint8_t ttl, std::uint16_t max_results,
                                                 std::uint32_t version) {
  NodeQueryStreamRequest out;
  out.version = version;
  out.request_id = request_id;
  // An empty list leaves the field at its default and is not stored as an empty list.
  if (!criteria.empty()) out.criteria = std::move(criteria);
  out.ttl = ttl;
  out.max_results = max_results;
  return out;
}

std::vector<std::uint8_t> write_node_query_stream_request(const NodeQueryStreamRequest& request) {
  return protocol::encode(request);
}

// Encoding into a frame can fail, unlike the bare form above, so the error is passed to the
// caller.
std::expected<std::vector<std::uint8_t>, protocol::ProtocolError>
encode_node_query_stream_request_frame(const NodeQueryStreamRequest& request) {
  return protocol::encode_frame(protocol::MessageType::NodeQueryStreamRequest, request);
}

}  // namespace zinq::client_quic
