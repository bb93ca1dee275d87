// Feeds arbitrary bytes to the role state reader (the tag may stand anywhere; fields by name
// or position; the array form). A role state read must write and read back to itself, and the
// reader must stop exactly behind the item it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zinq/protocol/records/role_state.hpp"

namespace role_state_fuzz {

void check(std::span<const std::uint8_t> input) {
  using namespace zinq::protocol;
  CborReader reader(input);
  auto state = decode_role_state(reader);
  if (!state) {
    (void)state.error().to_string();
    return;
  }
  // A skip ends where the read ended. The one read a skip may refuse is of a value behind more
  // than the nesting budget of tags: readers pass over tags in front of a value, while a skip
  // counts each tag it meets as a level.
  CborReader skipper(input);
  if (auto skipped = skipper.skip_value(); !skipped) {
    if (skipped.error() != RecordError::nesting_too_deep()) std::abort();
  } else if (skipper.position() != reader.position()) {
    std::abort();
  }
  CborWriter writer;
  encode_role_state(writer, *state);
  CborReader again(writer.buffer());
  auto back = decode_role_state(again);
  if (!back || !(*back == *state) || again.position() != writer.buffer().size()) std::abort();
}

}  // namespace role_state_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  role_state_fuzz::check(std::span<const std::uint8_t>(data, size));
  return 0;
}
