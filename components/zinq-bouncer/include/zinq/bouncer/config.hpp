// BouncerConfig: fixed when the bouncer is built. The node builds its bouncer with
// bouncer_default_config(); nothing (option, variable, file) changes it there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zinq::bouncer {

struct BouncerConfig {
  // Upper bound on the summed size estimates of loaded workspaces. Absent (the default): no
  // bound, and nothing is ever evicted to make room.
  std::optional<std::uint64_t> memory_budget_bytes;
  // Pause between two idle sweeps (default 60 s); the first sweep comes one pause after start.
  std::chrono::milliseconds eviction_interval{60000};
  // A workspace loaded less than this long ago (default 900 s) is never evicted, neither for
  // idleness nor for room.
  std::chrono::seconds min_residency{900};
  // Loads that may run at the same time (default: half the processors, at least 1); further
  // loads queue, they are never refused. Nested loads (a load asked for while a load of this
  // bouncer runs, as the loader does for keyring workspaces) take no permit of their own.
  std::size_t max_concurrent_loads = 1;
};

// Half of `processors`, at least 1; 1 when the number is unknown (0 or absent).
[[nodiscard]] std::size_t max_concurrent_loads_for(std::optional<std::size_t> processors);

// The defaults above, with the processors available to this process.
[[nodiscard]] BouncerConfig bouncer_default_config();

// The size estimate of a loaded workspace from its storage context's own memory estimate
// (`base`) and the number of states its hydrator caches (`cached_states`):
// base + base * cached_states / 4 + 16384, saturating at the largest 64-bit value instead of
// wrapping, so that a huge workspace can never look small to the budget.
[[nodiscard]] std::uint64_t workspace_size_estimate(std::uint64_t base,
                                                    std::uint64_t cached_states) noexcept;

}  // namespace zinq::bouncer
