#pragma once
// What the catalog benchmarks share: the store key, a scratch folder under one root that the
// benchmark program removes at its end, and the node ids the records are made for.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <zinq/core/node_id.hpp>
#include <zinq/security/curve25519.hpp>

namespace zinq::node_catalog::bench {

inline constexpr int kRecords = 10'000;

inline security::Secret32 bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return security::Secret32(std::span<const std::uint8_t, 32>(k));
}

inline std::filesystem::path scratch_root() {
  return std::filesystem::temp_directory_path() /
         ("zinq-catalog-bench-" + std::to_string(::getpid()));
}

// An empty folder `name` under the root.
inline std::filesystem::path scratch(const char* name) {
  auto dir = scratch_root() / name;
  std::filesystem::remove_all(dir);
  return dir;
}

// Distinct valid node ids: public keys of seeds 0, 1, 2, ...
inline const std::vector<core::NodeId>& node_ids() {
  static const std::vector<core::NodeId> ids = [] {
    std::vector<core::NodeId> out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed[0] = static_cast<std::uint8_t>(i);
      seed[1] = static_cast<std::uint8_t>(i >> 8);
      const auto key = security::ed25519_public_key(
          security::Secret32(std::span<const std::uint8_t, 32>(seed)));
      out.push_back(core::node_id_from_bytes(key).value());
    }
    return out;
  }();
  return ids;
}

}  // namespace zinq::node_catalog::bench
