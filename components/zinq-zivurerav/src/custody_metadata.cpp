#include "zinq/zivurerav/custody_metadata.hpp"

#include <chrono>

namespace zinq::zivurerav {

std::vector<std::uint8_t> encode_custody_metadata(const CustodyMetadata& record) {
  return protocol::encode(record);
}

StoreResult<CustodyMetadata> decode_custody_metadata(std::span<const std::uint8_t> bytes) {
  auto decoded = protocol::decode<CustodyMetadata>(bytes);
  if (!decoded) return std::unexpected(ZivureravError::Read{decoded.error().to_string()});
  return std::move(*decoded);
}

Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace zinq::zivurerav
