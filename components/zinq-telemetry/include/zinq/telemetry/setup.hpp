// The telemetry set-up every program makes once at start: the console layer, the optional
// rolling JSON file layer, the in-memory log ring, the task context layer (registered by the
// task component) and trace export, each filtered on its own, installed as the process-wide
// stack. The returned TelemetryGuard is kept for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zinq/telemetry/layer.hpp"
#include "zinq/telemetry/log_files.hpp"
#include "zinq/telemetry/log_ring.hpp"

namespace zinq::telemetry {

class TraceExportGuard;

// The nine transport noise limits shared by the built-in filter texts.
inline constexpr std::string_view kTransportNoiseLimits =
    "zinq_endpoint::connection=off,zinq_endpoint::stream=off,zinq_endpoint::socket=off,"
    "zinq_endpoint::udp=error,zinq_mdns::lookup=error,zinq_endpoint::remote_map=error,"
    "zinq_blobs::meta=warn,zinq_actor=warn,zinq_mdns::discovery=warn";

inline constexpr std::string_view DEFAULT_INFO_FILTER =
    "info,zinq_endpoint::connection=off,zinq_endpoint::stream=off,zinq_endpoint::socket=off,"
    "zinq_endpoint::udp=error,zinq_mdns::lookup=error,zinq_endpoint::remote_map=error,"
    "zinq_blobs::meta=warn,zinq_actor=warn,zinq_mdns::discovery=warn";
inline constexpr std::string_view DEFAULT_WARN_FILTER =
    "warn,zinq_endpoint::connection=off,zinq_endpoint::stream=off,zinq_endpoint::socket=off,"
    "zinq_endpoint::udp=error,zinq_mdns::lookup=error,zinq_endpoint::remote_map=error,"
    "zinq_blobs::meta=warn,zinq_actor=warn,zinq_mdns::discovery=warn";
inline constexpr std::string_view RING_FILTER =
    "warn,zinq_blockstore=trace,zinq_branch=trace,zinq_executor=trace,zinq_hamt=trace,"
    "zinq_endpoint=trace,zinq_network=trace,zinq_node=trace,zinq_node_catalog=trace,"
    "zinq_security=trace,zinq_storage=trace,zinq_workspace_catalog=trace,zinq_workspaces=trace,"
    "zinq_endpoint::connection=off,zinq_endpoint::stream=off,zinq_endpoint::socket=off,"
    "zinq_endpoint::udp=error,zinq_mdns::lookup=error,zinq_endpoint::remote_map=error,"
    "zinq_blobs::meta=warn,zinq_actor=warn,zinq_mdns::discovery=warn";

// The environment variable that overrides the console and file filter texts.
inline constexpr std::string_view kFilterVariable = "ZINQ_LOG";

struct FileLogConfig {
  std::filesystem::path log_dir;
  std::string file_prefix;             // "node.log" for the node and the custody service
  std::uint64_t max_files = 7;         // kept by pruning at start-up
  std::uint64_t max_file_size_bytes = 100 * 1024 * 1024;  // per rotation period; 0 = no limit
  LogRotation rotation = LogRotation::Hourly;
};

struct TelemetryGuard {
  std::shared_ptr<FileWriterGuard> file_guard;  // absent without a file layer
  std::optional<std::filesystem::path> log_dir;
  std::shared_ptr<LogRingBuffer> log_ring;
  // Present when trace export is on; dropping it sends the queued spans (within a deadline).
  std::shared_ptr<TraceExportGuard> trace_export;
};

// Environment readers; each falls back to its default and never fails.
[[nodiscard]] std::filesystem::path log_dir_from_env(const std::filesystem::path& data_dir);
[[nodiscard]] LogRotation log_rotation_from_env();
[[nodiscard]] std::uint64_t log_max_files_from_env();
[[nodiscard]] std::uint64_t log_max_file_size_mb_from_env();  // in bytes
[[nodiscard]] bool otel_enabled_from_env();
[[nodiscard]] bool is_fly_runtime();
[[nodiscard]] std::string filter_string_from_env(std::string_view default_text);

// Registers the task context layer that set-up places after the ring (call before set-up).
void register_task_layer(std::shared_ptr<Layer> layer);

// Set-up entry points. Errors carry the fatal message, e.g.
// "failed to create log directory /x: Permission denied" or
// "failed to set global default subscriber" on a second set-up.
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_filter(
    std::string_view default_filter, std::optional<FileLogConfig> files,
    std::optional<std::string> service_name = std::nullopt);
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry(
    std::optional<FileLogConfig> files);
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_file_logs_and_filter(
    std::string_view default_filter, const std::filesystem::path& data_dir, std::string_view prefix);
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry_with_file_logs(
    const std::filesystem::path& data_dir, std::string_view prefix);
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry_default_filter();
[[nodiscard]] std::expected<TelemetryGuard, TelemetryError> init_telemetry_console();
[[nodiscard]] std::expected<void, TelemetryError> init_host_telemetry(std::string_view default_filter);

// Installs the fatal-error hook: on std::terminate it logs an error event "PANIC — process
// aborting" (target zinq_telemetry, fields panic.message and panic.location), writes
// "PANIC at <location>: <message>" to standard error, then calls the previous handler.
void install_telemetry_panic_hook();
// The hook's body, callable directly (tests, explicit fatal reports).
void telemetry_panic_hook(std::string_view message, std::string_view location);

}  // namespace zinq::telemetry
