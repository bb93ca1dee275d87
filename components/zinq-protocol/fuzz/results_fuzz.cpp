// Branch, transaction, wallet, statement and graph-store answers from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/results.hpp"

// Offers the same bytes to six answer types in turn, each decoded from the start of the input, so
// one refusal does not keep the later types from being tried.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<GraphStoreResponse>(input);
  fuzz::round_trip<BranchMgmtResponse>(input);
  fuzz::round_trip<TransactionResponse>(input);
  fuzz::round_trip<WalletResponse>(input);
  fuzz::round_trip<FormattedResultChunk>(input);
  fuzz::round_trip<StatementResultBatch>(input);
  return 0;
}
