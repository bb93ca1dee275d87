// Trace export: a layer that turns spans into OTLP spans (W3C-sized random trace and span
// ids, a child inherits its parent's trace id) and hands each to the exporter when the span
// closes, that is when its last handle and its last child are gone. The exporter itself is
// in zinq/telemetry/otlp_exporter.hpp (its own library; no gRPC header comes through here).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zinq/telemetry/filter.hpp"
#include "zinq/telemetry/layer.hpp"

namespace zinq::telemetry {
namespace otlp {
class Exporter;
}

// Reads the OTLP exporter variables and starts the exporter's batch worker. The error text
// is "failed to build OTLP trace exporter: " and the reason.
[[nodiscard]] std::expected<std::shared_ptr<otlp::Exporter>, TelemetryError> build_otlp_tracer(
    const std::optional<std::string>& service_name);

[[nodiscard]] std::shared_ptr<Layer> make_trace_export_layer(std::shared_ptr<otlp::Exporter> exporter,
                                                             std::optional<Filter> filter);

// The trace id of a span as 32 lower-case hex digits, when the trace-export layer saw it.
[[nodiscard]] std::optional<std::string> trace_id_of(const SpanData& span);

// Kept in the TelemetryGuard: flushes the exporter (within its deadline) when dropped.
class TraceExportGuard {
 public:
  explicit TraceExportGuard(std::shared_ptr<otlp::Exporter> exporter);
  ~TraceExportGuard();
  TraceExportGuard(const TraceExportGuard&) = delete;
  TraceExportGuard& operator=(const TraceExportGuard&) = delete;

 private:
  std::shared_ptr<otlp::Exporter> exporter_;
};

}  // namespace zinq::telemetry
