// The exporter of builds that cannot link the gRPC and protobuf libraries (the fuzz build uses
// another C++ standard library than the packaged ones were built with). Trace export then fails
// to start with a text, as an unusable endpoint would; everything else of telemetry works.
#include "zinq/telemetry/otlp_exporter.hpp"

namespace zinq::telemetry::otlp {

struct Exporter::Impl {};

std::expected<std::shared_ptr<Exporter>, std::string> Exporter::build(ExporterConfig) {
  return std::unexpected(std::string("trace export is not part of this build"));
}

Exporter::Exporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exporter::~Exporter() = default;
bool Exporter::submit(FinishedSpan) noexcept { return false; }
void Exporter::shutdown() {}
std::uint64_t Exporter::dropped() const noexcept { return 0; }
std::uint64_t Exporter::exported() const noexcept { return 0; }
std::uint64_t Exporter::failed_exports() const noexcept { return 0; }

}  // namespace zinq::telemetry::otlp
