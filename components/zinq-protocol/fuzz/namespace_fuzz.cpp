// Namespace entries, scan suggestions and usage statistics from arbitrary bytes.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/namespace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<NamespaceEntry>(input);
  fuzz::round_trip<NamespaceScanSuggestion>(input);
  fuzz::round_trip<NamespaceStatsEntry>(input);
  return 0;
}
