// Admin and wallet requests from arbitrary bytes: decoded or refused, and what decodes
// re-encodes to an equal request.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/admin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<AdminRequest>(input);
  fuzz::round_trip<WalletRequest>(input);
  fuzz::round_trip<WalletOperation>(input);
  return 0;
}
