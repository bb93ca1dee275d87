/*
 * Starts host telemetry for the CLI at a chosen log level and reduces the outcome to success or
 * failure.
 */
#include "zinq/cli/client_logging.hpp"

#include "zinq/telemetry/setup.hpp"

namespace zinq::cli {

bool init_cli_telemetry(std::string_view filter) {
  return telemetry::init_host_telemetry(filter).has_value();
}

// "warn" gives "warn," followed by the transport limits.
std::string cli_log_filter(std::string_view level) {
  std::string filter(level);
  filter += ',';
  filter += telemetry::kTransportNoiseLimits;
  return filter;
}

bool init_cli_telemetry_default() { return init_cli_telemetry(cli_log_filter("warn")); }

bool init_cli_telemetry_level(std::string_view level) {
  return init_cli_telemetry(cli_log_filter(level));
}

}  // namespace zinq::cli
