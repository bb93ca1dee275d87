// Capability, mount, tree and member records from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<WorkspaceApiCapabilities>(input);
  fuzz::round_trip<MountEntry>(input);
  fuzz::round_trip<TreeEntry>(input);
  fuzz::round_trip<MemberEntry>(input);
  return 0;
}
