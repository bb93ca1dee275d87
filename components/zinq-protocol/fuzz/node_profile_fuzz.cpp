// Feeds arbitrary bytes to the node profile reader, as a discovery socket, a node query or a
// catalog would. Whatever the input, the read ends with a profile or a RecordError; a profile
// read must write and read back to itself, and its dial address must keep to the limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zinq/protocol/records/node_profile.hpp"

namespace node_profile_fuzz {

void check(std::span<const std::uint8_t> input) {
  using namespace zinq::protocol;
  auto profile = decode_node_profile(input);
  if (!profile) {
    (void)profile.error().to_string();
    return;
  }
  auto bytes = encode_node_profile(*profile);
  auto again = decode_node_profile(bytes);
  if (!again || !(*again == *profile) || encode_node_profile(*again) != bytes) std::abort();
  auto dial = node_profile_to_endpoint_addr(*profile);
  std::size_t ips = 0;
  for (const auto& a : dial.addrs) {
    if (std::holds_alternative<CustomAddr>(a.value)) std::abort();
    ips += std::holds_alternative<IpSocketAddr>(a.value);
  }
  if (ips > MAX_DIAL_IP_ADDRS || !(dial.id == profile->node_id)) std::abort();
}

}  // namespace node_profile_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  node_profile_fuzz::check(std::span<const std::uint8_t>(data, size));
  return 0;
}
