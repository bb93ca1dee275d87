/*
 * Derives the bouncer's limits: how many loads may run at once and how many bytes a workspace is
 * reckoned to take.
 */
#include "zinq/bouncer/config.hpp"

#include <limits>
#include <thread>

namespace zinq::bouncer {

std::size_t max_concurrent_loads_for(std::optional<std::size_t> processors) {
  // An unknown or zero count still permits one load; otherwise half, rounded down, so 9 gives 4.
  if (!processors || *processors == 0) return 1;
  return std::max<std::size_t>(*processors / 2, 1);
}

BouncerConfig bouncer_default_config() {
  BouncerConfig config;
  const unsigned processors = std::thread::hardware_concurrency();
  config.max_concurrent_loads =
      max_concurrent_loads_for(processors == 0 ? std::nullopt : std::optional<std::size_t>(processors));
  return config;
}

std::uint64_t workspace_size_estimate(std::uint64_t base, std::uint64_t cached_states) noexcept {
  // Exact in 128 bits (the product of two 64-bit values fits), then clamped.
  using Wide = unsigned __int128;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Multiplying before dividing rounds only once: 1000 with 4 states gives 1000 + 1000 + 16384 =
  // 18384.
  const Wide total = Wide(base) + Wide(base) * cached_states / 4 + 16384;
  return total > kMax ? kMax : static_cast<std::uint64_t>(total);
}

}  // namespace zinq::bouncer
