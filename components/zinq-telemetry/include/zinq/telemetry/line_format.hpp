// The two line formats of the telemetry: JSON lines for log files (read back by the log file
// reader) and human-readable console lines.
//
// A JSON line: {"timestamp":"2026-12-16T11:59:30.123456Z","level":"INFO","fields":{"message":
// ...,<fields in logging order>},"target":"...","span":{<innermost span's fields by key>,
// "name":...},"spans":[<outermost first>]}; "span" and "spans" only inside a span. Text is
// written as valid UTF-8 (invalid bytes become U+FFFD).
#pragma once

#include <cstdint>
#include <string>

#include "zinq/telemetry/layer.hpp"

namespace zinq::telemetry {

// "2026-12-16T11:59:30.123456Z" for microseconds since the Unix epoch.
[[nodiscard]] std::string format_timestamp(std::int64_t timestamp_us);

// One JSON line, with its trailing line feed.
[[nodiscard]] std::string format_json_line(const Event& event);

// One console line, with its trailing line feed; `colour` adds ANSI colours to the level and
// the span names.
[[nodiscard]] std::string format_console_line(const Event& event, bool colour);

// Appends `text` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

}  // namespace zinq::telemetry
