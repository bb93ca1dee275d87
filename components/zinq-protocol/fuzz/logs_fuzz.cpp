// Logs requests and event batches from arbitrary bytes: decoded or refused, and what decodes
// re-encodes to an equal record. The logs request is read from any peer before anything else.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/admin.hpp"
#include "zinq/protocol/records/logs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<LogsRequest>(input);
  fuzz::round_trip<LogEventBatch>(input);
  fuzz::round_trip<AdminResponse>(input);
  return 0;
}
