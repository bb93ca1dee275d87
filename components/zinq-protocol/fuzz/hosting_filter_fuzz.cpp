// Hosting records and list filters from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/hosting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<WorkspaceHosting>(input);
  fuzz::round_trip<WorkspaceFilter>(input);
  return 0;
}
