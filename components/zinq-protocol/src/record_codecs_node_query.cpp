// The node-query stream records: their codecs compiled once, here.

#include "zinq/protocol/records/node_query.hpp"

namespace zinq::protocol {

ZINQ_PROTOCOL_INSTANTIATE_CODEC(NodeQueryStreamRequest);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NodeQueryStreamItem);
ZINQ_PROTOCOL_INSTANTIATE_CODEC(NodeQueryStreamEnd);

// The placeholder is built once, on the first call, and C++ makes that initialization safe across
// threads. Callers get a copy and may change it freely. up_since is set to a fixed Instant after
// the defaults are filled in.
NodeProfile unset_node_profile() {
  static const NodeProfile unset = [] {
    NodeProfile p = node_profile_defaults(core::zero_node_id(), core::node_name_from_text("unset").value());
    p.up_since = Instant{};
    return p;
  }();
  return unset;
}

std::vector<std::uint8_t> encode_node_query_stream_request(const NodeQueryStreamRequest& request) {
  return encode(request);
}

// Writes the item's map by hand from separate parts, so no NodeQueryStreamItem has to be built.
// The keys must stay those that decode_node_query_stream_item looks for.
std::vector<std::uint8_t> encode_node_query_stream_item(const RequestId& request_id,
                                                        const NodeProfile& profile) {
  CborWriter w;
  w.reserve(512);
  // Must equal the number of key and value pairs written below; a third pair would need 3 here.
  w.map_head(2);
  w.text("request_id");
  write_value(w, request_id);
  w.text("profile");
  encode_node_profile(w, profile);
  return w.take();
}

std::vector<std::uint8_t> encode_node_query_stream_end(const RequestId& request_id,
                                                       std::uint32_t count) {
  // The values are matched by position, so this relies on request_id being declared before count.
  return encode(NodeQueryStreamEnd{request_id, count});
}

Decoded<NodeQueryStreamRequest> decode_node_query_stream_request(
    std::span<const std::uint8_t> payload) {
  return decode<NodeQueryStreamRequest>(payload);
}
Decoded<NodeQueryStreamItem> decode_node_query_stream_item(std::span<const std::uint8_t> payload) {
  return decode<NodeQueryStreamItem>(payload);
}
Decoded<NodeQueryStreamEnd> decode_node_query_stream_end(std::span<const std::uint8_t> payload) {
  return decode<NodeQueryStreamEnd>(payload);
}

}  // namespace zinq::protocol
