// Feeds arbitrary bytes to the heartbeat reader, as the gossip topic would. Whatever the
// input, the read ends with a heartbeat or a RecordError. A heartbeat that reads carries a
// signature by its own key over the entries received; the fuzzer can reach that only by
// mutating a signed seed in the entries it skips, so what reads must still name that key and
// write a body that reads as a map.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zinq/protocol/records/heartbeat.hpp"

namespace heartbeat_fuzz {

void check(std::span<const std::uint8_t> input) {
  using namespace zinq::protocol;
  auto heartbeat = decode_heartbeat(input);
  if (!heartbeat) {
    (void)heartbeat.error().to_string();
    return;
  }
  if (heartbeat_sender_did(*heartbeat) != heartbeat->addr.id.did()) std::abort();
  CborWriter writer;
  encode_heartbeat_body(writer, *heartbeat);
  CborReader reader(writer.buffer());
  if (!reader.skip_value() || reader.position() != writer.buffer().size()) std::abort();
}

}  // namespace heartbeat_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heartbeat_fuzz::check(std::span<const std::uint8_t>(data, size));
  return 0;
}
