// Feeds arbitrary text to the endpoint-address and default-node readers; whatever they accept
// must write back to a text they read to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zinq/node_mgmt/default_node.hpp"
#include "zinq/node_mgmt/endpoint_addr_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zinq::node_mgmt;
  if (auto addr = endpoint_addr_from_json(text)) {
    auto again = endpoint_addr_from_json(endpoint_addr_to_json(*addr));
    if (!again || *again != *addr) std::abort();
  }
  if (auto ticket = default_node_ticket_deserialize(text)) {
    auto again = default_node_ticket_deserialize(default_node_ticket_serialize(*ticket));
    if (!again || *again != *ticket) std::abort();
  }
  return 0;
}
