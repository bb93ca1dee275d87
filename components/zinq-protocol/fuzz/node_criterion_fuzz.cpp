// Feeds arbitrary bytes to the node query criteria reader, one criterion and a list of them
// as a node-query request carries. What reads must write and read back to itself, and the
// reader must stop exactly behind the item it read (an unknown criterion's value skipped
// whole).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zinq/protocol/records/node_criterion.hpp"

namespace node_criterion_fuzz {

void check(std::span<const std::uint8_t> input) {
  using namespace zinq::protocol;
  CborReader reader(input);
  auto criterion = decode_node_criterion(reader);
  if (criterion) {
    CborReader skipper(input);
    if (!skipper.skip_value() || skipper.position() != reader.position()) std::abort();
    (void)diagnostic_text(*criterion);
    CborWriter writer;
    encode_node_criterion(writer, *criterion);
    CborReader again(writer.buffer());
    auto back = decode_node_criterion(again);
    if (!back || !(*back == *criterion)) std::abort();
  } else {
    (void)criterion.error().to_string();
  }
  auto list = decode<std::vector<NodeCriterion>>(input);
  if (list && !(decode<std::vector<NodeCriterion>>(encode(*list)).value() == *list)) std::abort();
}

}  // namespace node_criterion_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  node_criterion_fuzz::check(std::span<const std::uint8_t>(data, size));
  return 0;
}
