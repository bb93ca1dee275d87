// Log levels, most verbose first. A filter's threshold admits its own level and every less
// verbose one; LevelFilter::Off admits none.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zinq::telemetry {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A threshold: Trace .. Error as above, Off above them all.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

[[nodiscard]] constexpr bool admits(LevelFilter filter, LogLevel level) noexcept {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR": the form of log files and console lines.
[[nodiscard]] std::string_view level_name(LogLevel level) noexcept;
// Exactly one of the upper-case names above.
[[nodiscard]] std::optional<LogLevel> parse_level_name(std::string_view text) noexcept;

}  // namespace zinq::telemetry
