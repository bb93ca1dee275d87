// Branch management requests and responses from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/branch_mgmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<BranchMgmtRequest>(input);
  fuzz::round_trip<BranchMgmtResponse>(input);
  return 0;
}
