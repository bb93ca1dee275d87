#pragma once
// The client's logging: console only, warnings by default, with the transport's noisy modules
// held down whatever the level (ZINQ_LOG, when set, replaces the filter).

#include <string>
#include <string_view>

namespace zinq::cli {

// The level, a comma, and the transport noise limits.
[[nodiscard]] std::string cli_log_filter(std::string_view level);

// Both return false when logging could not be set up (the command runs without it).
bool init_cli_telemetry_default();
bool init_cli_telemetry_level(std::string_view level);

}  // namespace zinq::cli
