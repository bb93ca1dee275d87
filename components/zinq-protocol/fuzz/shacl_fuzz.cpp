// SHACL schemas, shapes and the values inside them from arbitrary bytes: deep paths end at
// the nesting budget, shape tables in either form re-encode as maps.

#include "record_round_trip.hpp"
#include "zinq/protocol/records/shacl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<Schema>(input);
  fuzz::round_trip<NodeShape>(input);
  fuzz::round_trip<PropertyShape>(input);
  fuzz::round_trip<IdentityKey>(input);
  fuzz::round_trip<Component>(input);
  fuzz::round_trip<ShaclPath>(input);
  fuzz::round_trip<Term>(input);
  return 0;
}
