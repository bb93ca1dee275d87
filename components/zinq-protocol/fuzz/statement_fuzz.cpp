// Statement requests and their trace contexts from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/statement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<StatementRequest>(input);
  fuzz::round_trip<TraceContext>(input);
  return 0;
}
