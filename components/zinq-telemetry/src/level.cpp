/*
 * Maps log levels to their upper-case names and back, with one table of names serving both
 * directions.
 */
#include "zinq/telemetry/level.hpp"

namespace zinq::telemetry {

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::optional<LogLevel> parse_level_name(std::string_view text) noexcept {
  for (auto level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                     LogLevel::Error}) {
    // The match is exact and case-sensitive: "INFO" is a level, "info" is not.
    if (text == level_name(level)) return level;
  }
  return std::nullopt;
}

}  // namespace zinq::telemetry
