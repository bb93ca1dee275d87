// Terms, optional terms and lists of terms from arbitrary bytes.

#include <optional>
#include <vector>

#include "record_round_trip.hpp"
#include "zinq/protocol/records/term.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::protocol;
  std::span<const std::uint8_t> input(data, size);
  fuzz::round_trip<Term>(input);
  fuzz::round_trip<std::optional<Term>>(input);
  fuzz::round_trip<std::vector<Term>>(input);
  return 0;
}
