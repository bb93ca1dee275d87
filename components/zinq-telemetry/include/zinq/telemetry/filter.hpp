// Filter texts: comma-separated directives, each a level alone ("info", "off": the base
// level) or "target=level" (that target and every target extending it by "::" segments). The
// most specific matching directive wins; directives that do not parse are ignored. Level
// names are case-insensitive. Immutable once built; share freely between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zinq/telemetry/level.hpp"

namespace zinq::telemetry {

class Filter {
 public:
  // Admits everything at `base` and above.
  explicit Filter(LevelFilter base = LevelFilter::Error) : base_(base) {}

  [[nodiscard]] static Filter parse(std::string_view text);

  [[nodiscard]] bool enabled(std::string_view target, LogLevel level) const noexcept {
    return admits(threshold(target), level);
  }
  [[nodiscard]] LevelFilter threshold(std::string_view target) const noexcept;
  [[nodiscard]] LevelFilter base() const noexcept { return base_; }

 private:
  LevelFilter base_;
  // Sorted by target length, longest first, so the first match is the most specific.
  std::vector<std::pair<std::string, LevelFilter>> directives_;
};

// Whether `target` is `prefix` or extends it by further "::" segments.
[[nodiscard]] bool target_within(std::string_view target, std::string_view prefix) noexcept;

}  // namespace zinq::telemetry
