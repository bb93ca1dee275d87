#pragma once
// The client's logging: console only, warnings by default, with the transport's noisy modules
// held down whatever the level (ZINQ_LOG, when set, replaces the filter).

#include <string>
#include <string_view>

namespace zinq::cli {

// The level, a comma, and the transport noise limits.
[[nodiscard]] std::string cli_log_filter(std::string_view level);

// Each returns false when logging could not be set up (the command runs without it). Called
// once per process, before the command runs.
bool init_cli_telemetry_default();                   // the base level "warn"
bool init_cli_telemetry_level(std::string_view level);  // "info", "debug" or "trace"
// The set-up itself: console output with `filter` (or ZINQ_LOG), no log file.
bool init_cli_telemetry(std::string_view filter);

}  // namespace zinq::cli
