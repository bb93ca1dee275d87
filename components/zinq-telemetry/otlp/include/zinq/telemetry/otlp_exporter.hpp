// OTLP trace exporter over gRPC: finished spans go into a bounded queue and a background
// worker sends them in batches to the collector. Submitting never blocks; a span that finds
// the queue full is dropped and counted. shutdown() sends what is queued, within a deadline.
//
// This header carries no gRPC or protobuf type: the generated code stays inside the exporter.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zinq::telemetry::otlp {

using TraceId = std::array<std::uint8_t, 16>;  // W3C trace-context sizes
using SpanId = std::array<std::uint8_t, 8>;

struct Attribute {
  std::string key;
  std::variant<std::string, bool, std::int64_t, double> value;
};

struct FinishedSpan {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
};

struct ExporterConfig {
  // host:port, or a URL with http:// (plain) or https:// (TLS).
  std::string endpoint = "http://localhost:4317";
  // Sent as gRPC metadata with every export; names lower-case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string service_name = "zinq";
  std::size_t queue_capacity = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds batch_delay{5000};
  std::chrono::milliseconds export_timeout{10000};
  std::chrono::milliseconds shutdown_deadline{5000};
};

// Reads the standard OTLP exporter variables: OTEL_EXPORTER_OTLP_ENDPOINT (default
// port 4317 on this machine, plain) and OTEL_EXPORTER_OTLP_HEADERS ("name=value,...").
[[nodiscard]] ExporterConfig config_from_env(const std::optional<std::string>& service_name);

// The header pairs of an OTEL_EXPORTER_OTLP_HEADERS text that survive its rules.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text);

class Exporter {
 public:
  // Fails with a text when the endpoint cannot be used.
  [[nodiscard]] static std::expected<std::shared_ptr<Exporter>, std::string> build(
      ExporterConfig config);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Queues one span; false when it was dropped (queue full or exporter shut down).
  bool submit(FinishedSpan span) noexcept;
  // Sends what is queued (within the shutdown deadline) and stops the worker. Idempotent.
  void shutdown();

  [[nodiscard]] std::uint64_t dropped() const noexcept;
  [[nodiscard]] std::uint64_t exported() const noexcept;
  [[nodiscard]] std::uint64_t failed_exports() const noexcept;

  struct Impl;

 private:
  explicit Exporter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fresh random ids, never all zero.
[[nodiscard]] TraceId random_trace_id();
[[nodiscard]] SpanId random_span_id();
[[nodiscard]] std::string to_hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace zinq::telemetry::otlp
