// Reads the JSON log files the file layer wrote back into LogEvents: every file of the log
// directory whose name starts with the prefix, oldest by modification time first, filtered
// and sorted by time (stable). Keeps no state; does blocking I/O on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/telemetry/log_event.hpp"

namespace zinq::telemetry {

// The part of a logs request the reader uses.
struct LogQuery {
  std::optional<LogLevel> level;          // the least severe level wanted
  std::optional<std::int64_t> since;      // microseconds since the Unix epoch, inclusive
  std::optional<std::string> target_filter;  // plain prefix of the wanted targets
};

struct LogReadError {
  std::string message;  // "<path>: <OS error text>" or "<path>: line is not valid UTF-8"
  [[nodiscard]] const std::string& to_string() const noexcept { return message; }
};

[[nodiscard]] std::expected<std::vector<LogEvent>, LogReadError> read_log_files(
    const std::filesystem::path& log_dir, std::string_view file_prefix, const LogQuery& query);

// Days from 1970-01-01 to the given proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept;

// Parses one line of the file format; nullopt for a line the reader skips. Lines in the shape
// the file layer writes are read in one pass; any other goes to parse_log_line_general, and
// both answer the same for every line.
[[nodiscard]] std::optional<LogEvent> parse_log_line(std::string_view line);

// The same through a general JSON reader: any valid JSON object with a string "timestamp",
// an upper-case "level" and a string "target"; its "fields" in ascending key order.
[[nodiscard]] std::optional<LogEvent> parse_log_line_general(std::string_view line);

}  // namespace zinq::telemetry
