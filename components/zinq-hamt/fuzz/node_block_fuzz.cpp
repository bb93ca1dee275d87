// Feeds arbitrary bytes to the node-block and root-descriptor decoders; whatever decodes must
// encode back to the bytes it was read from (up to the ignored tail).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <zinq/hamt/node_block.hpp>

using namespace zinq::hamt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto node = decode_node_block(bytes)) {
    if (node->slots.size() != node->bit_count() || node->cid) std::abort();
    const auto encoded = encode_node_block(*node);
    if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
    for (int b = 0; b < 256; ++b) {
      if ((node->slot_at(static_cast<std::uint8_t>(b)) != nullptr) !=
          node->has(static_cast<std::uint8_t>(b))) {
        std::abort();
      }
    }
  }
  if (auto descriptor = decode_root_descriptor(bytes)) {
    const auto encoded = encode_root_descriptor(*descriptor);
    if (!std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  }
  return 0;
}
