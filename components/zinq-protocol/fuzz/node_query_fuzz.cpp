// Node-query stream requests, items and ends from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/node_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<NodeQueryStreamRequest>(input);
  fuzz::round_trip<NodeQueryStreamItem>(input);
  fuzz::round_trip<NodeQueryStreamEnd>(input);
  return 0;
}
