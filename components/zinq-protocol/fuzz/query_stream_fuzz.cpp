// Workspace query stream requests, items, ends, criteria and profiles from arbitrary bytes.

#include <vector>

#include "record_round_trip.hpp"
#include "zinq/protocol/records/query_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<WorkspaceQueryStreamRequest>(input);
  fuzz::round_trip<WorkspaceQueryStreamItem>(input);
  fuzz::round_trip<WorkspaceQueryStreamEnd>(input);
  fuzz::round_trip<WorkspaceProfile>(input);
  fuzz::round_trip<std::vector<WorkspaceCriterion>>(input);
  return 0;
}
