// Transaction requests and operations from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/transaction.hpp"

// Reads the input first as a whole request, then as a bare operation, so operations are reached
// without a request around them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<TransactionRequest>(input);
  fuzz::round_trip<TransactionOperation>(input);
  return 0;
}
