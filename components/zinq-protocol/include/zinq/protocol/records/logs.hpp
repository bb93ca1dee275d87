#pragma once
// The logs protocol: one `LogsRequest` per stream, answered with `LogEventBatch` frames of
// recorded log events, oldest first, the last one marked `is_final`.
//
// `LogsRequest` always carries its five filter keys, null for an absent value; the caller's
// session token follows only when there is one (a credential, left out of diagnostic texts).
// An event's named values travel as [name, value] pairs in recording order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/protocol/records/values.hpp"

namespace zinq::protocol {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };
constexpr auto wire_variants(LogLevel) {
  return variant_table("LogLevel", "Trace", "Debug", "Info", "Warn", "Error");
}

struct LogsRequest {
  bool follow = false;
  std::optional<std::uint64_t> tail;
  std::optional<std::int64_t> since;
  std::optional<LogLevel> level;
  std::optional<std::string> target_filter;
  std::optional<std::string> session_token;

  friend bool operator==(const LogsRequest&, const LogsRequest&) = default;
  static constexpr auto wire() {
    using L = LogsRequest;
    return record("LogsRequest", required("follow", &L::follow), optional("tail", &L::tail),
                  optional("since", &L::since), optional("level", &L::level),
                  optional("target_filter", &L::target_filter),
                  optional("session_token", &L::session_token).omit_when_absent().secret());
  }
};

// One value of an event: {"Str": text}, {"Debug": text}, {"I64": n}, {"U64": n}, {"Bool": b}.
struct LogValue {
  using Str = Newtype<"Str", std::string>;
  using Debug = Newtype<"Debug", std::string>;
  using I64 = Newtype<"I64", std::int64_t>;
  using U64 = Newtype<"U64", std::uint64_t>;
  using Bool = Newtype<"Bool", bool>;
  std::variant<Str, Debug, I64, U64, Bool> value;
  friend bool operator==(const LogValue&, const LogValue&) = default;
  static constexpr auto wire() { return enumeration("LogValue", &LogValue::value); }
};

// One named value: the two-entry array [name, value].
struct LogFieldEntry {
  std::string name;
  LogValue value;
  friend bool operator==(const LogFieldEntry&, const LogFieldEntry&) = default;
};

template <>
struct WireCodec<LogFieldEntry> {
  static constexpr std::string_view expecting = "an array of two entries";
  static void write(CborWriter& w, const LogFieldEntry& v, WriteStyle style);
  static Decoded<void> read(CborReader& r, LogFieldEntry& out);
  static void diagnose(std::string& out, const LogFieldEntry& v);
};

struct LogMetadata {
  std::string name;
  std::string target;
  LogLevel level = LogLevel::Info;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::string> module_path;
  friend bool operator==(const LogMetadata&, const LogMetadata&) = default;
  static constexpr auto wire() {
    using M = LogMetadata;
    return record("LogMetadata", required("name", &M::name), required("target", &M::target),
                  required("level", &M::level), optional("file", &M::file).omit_when_absent(),
                  optional("line", &M::line).omit_when_absent(),
                  optional("module_path", &M::module_path).omit_when_absent());
  }
};

struct LogEventData {
  LogMetadata metadata;
  std::vector<LogFieldEntry> fields;
  friend bool operator==(const LogEventData&, const LogEventData&) = default;
  static constexpr auto wire() {
    return record("LogEventData", required("metadata", &LogEventData::metadata),
                  required("fields", &LogEventData::fields));
  }
};

struct LogField {
  std::string key;
  std::string value;
  friend bool operator==(const LogField&, const LogField&) = default;
  static constexpr auto wire() {
    return record("LogField", required("key", &LogField::key), required("value", &LogField::value));
  }
};

struct LogSpan {
  std::string name;
  std::vector<LogField> fields;
  friend bool operator==(const LogSpan&, const LogSpan&) = default;
  static constexpr auto wire() {
    return record("LogSpan", required("name", &LogSpan::name), required("fields", &LogSpan::fields));
  }
};

struct LogEvent {
  std::int64_t timestamp_us = 0;
  LogEventData event;
  std::optional<std::vector<LogSpan>> spans;
  std::optional<std::string> trace_id;
  friend bool operator==(const LogEvent&, const LogEvent&) = default;
  static constexpr auto wire() {
    return record("LogEvent", required("timestamp_us", &LogEvent::timestamp_us),
                  required("event", &LogEvent::event),
                  optional("spans", &LogEvent::spans).omit_when_absent(),
                  optional("trace_id", &LogEvent::trace_id).omit_when_absent());
  }
};

struct LogEventBatch {
  std::vector<LogEvent> events;
  bool is_final = false;
  friend bool operator==(const LogEventBatch&, const LogEventBatch&) = default;
  static constexpr auto wire() {
    return record("LogEventBatch", required("events", &LogEventBatch::events),
                  required("is_final", &LogEventBatch::is_final));
  }
};

// Their codecs are compiled once, in the protocol library.
ZINQ_PROTOCOL_EXTERN_CODEC(LogsRequest);
ZINQ_PROTOCOL_EXTERN_CODEC(LogEvent);
ZINQ_PROTOCOL_EXTERN_CODEC(LogEventBatch);

}  // namespace zinq::protocol
