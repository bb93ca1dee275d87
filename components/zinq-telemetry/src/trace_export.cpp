#include "zinq/telemetry/trace_export.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "zinq/telemetry/otlp_exporter.hpp"

namespace zinq::telemetry {
namespace {

// The key of the span extension this layer attaches; its address is what counts.
const char kRecordTag = 0;

std::uint64_t now_unix_nano() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

otlp::Attribute to_attribute(const RecordedField& f) {
  otlp::Attribute a{f.name, std::string()};
  std::visit(
      [&a](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) a.value = v;
        else if constexpr (std::is_same_v<T, DebugText>) a.value = v.text;
        else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            a.value = static_cast<std::int64_t>(v);
          } else {
            a.value = std::to_string(v);
          }
        } else {
          a.value = v;
        }
      },
      f.value);
  return a;
}

// Lives as long as the span: the span releases it first when it ends, still readable then,
// so the fields recorded after the start are exported too. Copies of the record are held only
// inside layer hooks, while the span is alive, so the last owner is always the span.
struct SpanRecord {
  std::shared_ptr<otlp::Exporter> exporter;
  const SpanData* owner = nullptr;
  otlp::FinishedSpan span;

  ~SpanRecord() {
    span.end_unix_nano = now_unix_nano();
    span.attributes.clear();
    for (const auto& f : owner->fields()) span.attributes.push_back(to_attribute(f));
    exporter->submit(std::move(span));
  }
};

std::shared_ptr<const SpanRecord> record_of(const SpanData& span) {
  return std::static_pointer_cast<const SpanRecord>(span.extension(&kRecordTag));
}

class TraceExportLayer final : public Layer {
 public:
  TraceExportLayer(std::shared_ptr<otlp::Exporter> exporter, std::optional<Filter> filter)
      : Layer(std::move(filter)), exporter_(std::move(exporter)) {}

  void on_new_span(const SpanData& span) override {
    auto record = std::make_shared<SpanRecord>();
    record->exporter = exporter_;
    // The nearest ancestor this layer saw is the parent; spans it filtered out are skipped.
    std::shared_ptr<const SpanRecord> parent;
    for (const SpanData* p = span.parent().get(); p != nullptr && !parent; p = p->parent().get()) {
      parent = record_of(*p);
    }
    if (parent) {
      record->span.trace_id = parent->span.trace_id;
      record->span.parent_span_id = parent->span.span_id;
    } else {
      record->span.trace_id = otlp::random_trace_id();
    }
    record->span.span_id = otlp::random_span_id();
    record->span.name = span.name();
    record->span.start_unix_nano = now_unix_nano();
    record->owner = &span;
    span.set_extension(&kRecordTag, std::move(record));
  }

  void on_event(const Event& /*event*/) override {}

 private:
  std::shared_ptr<otlp::Exporter> exporter_;
};

}  // namespace

std::expected<std::shared_ptr<otlp::Exporter>, TelemetryError> build_otlp_tracer(
    const std::optional<std::string>& service_name) {
  auto exporter = otlp::Exporter::build(otlp::config_from_env(service_name));
  if (!exporter) {
    return std::unexpected(TelemetryError{"failed to build OTLP trace exporter: " + exporter.error()});
  }
  return *exporter;
}

std::shared_ptr<Layer> make_trace_export_layer(std::shared_ptr<otlp::Exporter> exporter,
                                               std::optional<Filter> filter) {
  return std::make_shared<TraceExportLayer>(std::move(exporter), std::move(filter));
}

std::optional<std::string> trace_id_of(const SpanData& span) {
  for (const SpanData* p = &span; p != nullptr; p = p->parent().get()) {
    if (auto r = record_of(*p)) return otlp::to_hex(r->span.trace_id.data(), r->span.trace_id.size());
  }
  return std::nullopt;
}

TraceExportGuard::TraceExportGuard(std::shared_ptr<otlp::Exporter> exporter)
    : exporter_(std::move(exporter)) {}

TraceExportGuard::~TraceExportGuard() {
  if (exporter_) exporter_->shutdown();
}

}  // namespace zinq::telemetry
