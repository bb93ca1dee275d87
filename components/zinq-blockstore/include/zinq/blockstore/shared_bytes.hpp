// A block's bytes shared between whoever fetched it and the readers that parse it, without
// copies. Immutable once made; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zinq::blockstore {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

[[nodiscard]] inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace zinq::blockstore
