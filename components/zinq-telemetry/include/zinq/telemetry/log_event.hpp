// LogEvent: one log event as the in-memory ring keeps it, as the log file reader rebuilds it
// and as the logs protocol carries it. Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zinq/telemetry/level.hpp"

namespace zinq::telemetry {

struct LogValue {
  enum class Kind : std::uint8_t { Str, Debug, I64, U64, Bool };
  Kind kind = Kind::Str;
  std::string text;  // Str, Debug
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  bool b = false;

  static LogValue str(std::string t) { return {Kind::Str, std::move(t)}; }
  static LogValue debug(std::string t) { return {Kind::Debug, std::move(t)}; }
  static LogValue of_i64(std::int64_t v) { return {Kind::I64, {}, v}; }
  static LogValue of_u64(std::uint64_t v) { return {Kind::U64, {}, 0, v}; }
  static LogValue of_bool(bool v) { return {Kind::Bool, {}, 0, 0, v}; }
  friend bool operator==(const LogValue&, const LogValue&) = default;
};

struct LogField {
  std::string key;
  LogValue value;
  friend bool operator==(const LogField&, const LogField&) = default;
};

struct LogMetadata {
  std::string name;  // for an event: "event <file>:<line>"
  std::string target;
  LogLevel level = LogLevel::Info;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::string> module_path;
  friend bool operator==(const LogMetadata&, const LogMetadata&) = default;
};

struct LogEventBody {
  LogMetadata metadata;
  std::vector<LogField> fields;
  friend bool operator==(const LogEventBody&, const LogEventBody&) = default;
};

struct LogSpan {
  std::string name;
  std::vector<LogField> fields;
  friend bool operator==(const LogSpan&, const LogSpan&) = default;
};

struct LogEvent {
  std::int64_t timestamp_us = 0;  // microseconds since the Unix epoch, UTC
  LogEventBody event;
  std::optional<std::vector<LogSpan>> spans;  // innermost first
  std::optional<std::string> trace_id;        // 32 lower-case hexadecimal digits
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

}  // namespace zinq::telemetry
