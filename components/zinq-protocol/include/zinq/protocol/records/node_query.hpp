#pragma once
// The three records of a node-query stream ("zinq/node-query/1"): the question (frame 172),
// one item per matching profile (173) and the end of the answer (174), and the test of a
// profile against a question's criteria.
//
// Request: {"version", "request_id" (16 bytes), "criteria"?, "ttl", "max_results"}, the
// criteria left out when there are none and read as none when missing. Item: {"request_id",
// "profile"}. End: {"request_id", "count"}. Readers skip unknown keys, refuse a repeated key,
// an integer outside its width (a ttl of 256, max_results of 65536) and a request id that is
// not exactly 16 bytes.
//
// Plain values; stateless functions, safe from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/node_profile.hpp"
#include "zinq/protocol/records/query_stream.hpp"

namespace zinq::protocol {

struct NodeQueryStreamRequest {
  std::uint32_t version = 1;
  RequestId request_id{};
  std::vector<NodeCriterion> criteria;
  std::uint8_t ttl = 0;
  std::uint16_t max_results = 0;

  friend bool operator==(const NodeQueryStreamRequest&, const NodeQueryStreamRequest&) = default;
  static constexpr auto wire() {
    using R = NodeQueryStreamRequest;
    return record("NodeQueryStreamRequest", required("version", &R::version),
                  required("request_id", &R::request_id),
                  defaulted("criteria", &R::criteria).omit_when_empty(),
                  required("ttl", &R::ttl), required("max_results", &R::max_results));
  }
};

// The profile a record member starts from before one is read: the all-zero node id, the name
// "unset", every other field at its default. A decoder never returns it.
[[nodiscard]] NodeProfile unset_node_profile();

struct NodeQueryStreamItem {
  RequestId request_id{};
  NodeProfile profile = unset_node_profile();

  friend bool operator==(const NodeQueryStreamItem&, const NodeQueryStreamItem&) = default;
  static constexpr auto wire() {
    return record("NodeQueryStreamItem", required("request_id", &NodeQueryStreamItem::request_id),
                  required("profile", &NodeQueryStreamItem::profile));
  }
};

// The end of an answer: the request's id and how many items its sender sent on the stream.
struct NodeQueryStreamEnd {
  RequestId request_id{};
  std::uint32_t count = 0;

  friend bool operator==(const NodeQueryStreamEnd&, const NodeQueryStreamEnd&) = default;
  static constexpr auto wire() {
    return record("NodeQueryStreamEnd", required("request_id", &NodeQueryStreamEnd::request_id),
                  required("count", &NodeQueryStreamEnd::count));
  }
};

[[nodiscard]] std::vector<std::uint8_t> encode_node_query_stream_request(
    const NodeQueryStreamRequest& request);
[[nodiscard]] std::vector<std::uint8_t> encode_node_query_stream_item(const RequestId& request_id,
                                                                      const NodeProfile& profile);
[[nodiscard]] std::vector<std::uint8_t> encode_node_query_stream_end(const RequestId& request_id,
                                                                     std::uint32_t count);
[[nodiscard]] Decoded<NodeQueryStreamRequest> decode_node_query_stream_request(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<NodeQueryStreamItem> decode_node_query_stream_item(
    std::span<const std::uint8_t> payload);
[[nodiscard]] Decoded<NodeQueryStreamEnd> decode_node_query_stream_end(
    std::span<const std::uint8_t> payload);

// Whether `profile` satisfies `criterion`: compares fields in place, allocates nothing.
[[nodiscard]] inline bool criterion_matches(const NodeCriterion& criterion,
                                            const NodeProfile& profile) {
  return node_criterion_matches(criterion, profile);
}

// Whether every criterion holds (an empty list matches every profile); stops at the first
// that fails.
[[nodiscard]] inline bool criteria_match(std::span<const NodeCriterion> criteria,
                                         const NodeProfile& profile) {
  for (const auto& criterion : criteria) {
    if (!criterion_matches(criterion, profile)) return false;
  }
  return true;
}

ZINQ_PROTOCOL_EXTERN_CODEC(NodeQueryStreamRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(NodeQueryStreamItem);
ZINQ_PROTOCOL_EXTERN_CODEC(NodeQueryStreamEnd);

}  // namespace zinq::protocol
