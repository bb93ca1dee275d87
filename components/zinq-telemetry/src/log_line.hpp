// The two readers of a log file line. The general one parses any JSON; the other reads the
// shape the file layer writes in one pass and hands every other line to the general one, so
// that both give the same event (or none) for every line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zinq/telemetry/log_event.hpp"

namespace zinq::telemetry::detail {

// Microseconds since the Unix epoch of a file line's timestamp text; nullopt when the reader
// skips the line for it.
[[nodiscard]] std::optional<std::int64_t> parse_log_timestamp(std::string_view text);

// "2026-12-16T11:59:30.123456Z", the form the file layer writes, computed as
// parse_log_timestamp computes it; nullopt for any other text.
[[nodiscard]] std::optional<std::int64_t> writer_timestamp(std::string_view text);

// The event of a line in the file layer's own shape; nullopt for every line the general
// reader must judge (those it skips among them).
[[nodiscard]] std::optional<LogEvent> read_own_log_line(std::string_view line);

}  // namespace zinq::telemetry::detail
