// Stored peer entries from arbitrary bytes: a read entry (current form or bare profile) writes
// a value that reads back to the same stored fields.

#include <cstdlib>
#include <span>

#include "zinq/node_catalog/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zinq::node_catalog;
  auto entry = decode_node_entry(std::span<const std::uint8_t>(data, size));
  if (!entry) {
    (void)entry.error().to_string();
    return 0;
  }
  auto again = decode_node_entry(encode_node_entry(*entry));
  if (!again || again->profile != entry->profile || again->last_rtt != entry->last_rtt ||
      again->path_type != entry->path_type || again->last_heartbeat_seq != entry->last_heartbeat_seq ||
      again->health_score != 0 || again->last_activity) {
    std::abort();
  }
  return 0;
}
