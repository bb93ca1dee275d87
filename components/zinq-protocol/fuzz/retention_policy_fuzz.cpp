// Retention policies from arbitrary bytes: a value or a refusal, never a crash, and every value
// encodes back to bytes that decode to it.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/workspace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zinq::protocol::fuzz::round_trip<zinq::protocol::RetentionPolicy>({data, size});
  return 0;
}
