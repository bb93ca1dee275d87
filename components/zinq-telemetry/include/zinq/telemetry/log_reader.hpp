// Reads the JSON log files the file layer wrote back into LogEvents: every file of the log
// directory whose name starts with the prefix, oldest by modification time first, filtered
// and sorted by time (stable). Blocking I/O on the calling thread; read_log_files keeps no
// state, LogFileLines holds one file's text at a time for a reader that parses as it hands
// events on.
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

// The lines of the log files read_log_files reads, in its file order, the lines parsed on
// demand: for a reader that hands events on while it parses. read() reads and checks each
// file (with read_log_files' errors) and lets go of it; next() reads a file again when it
// gets there and lets go of it once its lines are read, so one file is held at a time.
// Not thread-safe; movable.
class LogFileLines {
 public:
  [[nodiscard]] static std::expected<LogFileLines, LogReadError> read(
      const std::filesystem::path& log_dir, std::string_view file_prefix);

  // Whether the events of the lines come in time order (equal times allowed), so that in
  // line order they are read_log_files' answer. Lines that start as the file layer writes
  // them are judged by their leading timestamp without parsing (a line that is no event may
  // then count, which can only answer false); other lines are parsed.
  [[nodiscard]] bool in_time_order() const { return in_time_order_; }
  [[nodiscard]] std::size_t longest_line() const { return longest_line_; }

  // Parses on from where the last call stopped, appending the events `query` keeps, until
  // `max_lines` lines are read or the lines end; false once they have ended, or once a file
  // could not be read again (then error() tells why). Of each file only the bytes read()
  // checked are read.
  bool next(const LogQuery& query, std::size_t max_lines, std::vector<LogEvent>& out);
  [[nodiscard]] const std::optional<LogReadError>& error() const { return error_; }
  // Every event `query` keeps from where next() stopped, ordered by time (stable): with
  // read() first, read_log_files' answer when error() is empty after.
  [[nodiscard]] std::vector<LogEvent> rest_by_time(const LogQuery& query);

 private:
  struct File {
    std::filesystem::path path;
    std::size_t bytes = 0;
  };
  std::vector<File> files_;
  bool in_time_order_ = true;
  std::size_t longest_line_ = 0;
  std::optional<LogReadError> error_;
  std::string text_;  // the file next() is in, once loaded_
  bool loaded_ = false;
  std::size_t file_ = 0;
  std::size_t pos_ = 0;
};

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
