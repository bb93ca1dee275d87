// Graph-store requests from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/graph_store.hpp"

// Refused input ends the run normally; only a value that fails its round trip aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  fuzz::round_trip<GraphStoreRequest>(std::span<const std::uint8_t>(data, size));
  return 0;
}
