// What the trace-export module (libzinq-otlp-exporter.so, the only code of the programs that
// links gRPC and protobuf) offers the telemetry that loads it: one entry function returning a
// table of functions. Programs load it only when trace export is switched on, so their start-up
// never pays for the gRPC libraries. Module and programs come from one build, so C++ types
// cross the boundary; the version catches a module of another build.
#pragma once

#include <cstdint>
#include <string>

#include "zinq/telemetry/otlp_exporter.hpp"

namespace zinq::telemetry::otlp::module {

inline constexpr std::uint32_t kAbiVersion = 1;
inline constexpr const char* kFileName = "libzinq-otlp-exporter.so";
inline constexpr const char* kEntryName = "zinq_otlp_exporter_module";

struct Handle;  // one running exporter inside the module

struct Api {
  std::uint32_t abi_version;
  // A running exporter, or nullptr with the reason in `error`.
  Handle* (*build)(ExporterConfig config, std::string& error);
  bool (*submit)(Handle* exporter, FinishedSpan span) noexcept;
  void (*shutdown)(Handle* exporter);
  void (*destroy)(Handle* exporter);
  std::uint64_t (*dropped)(const Handle* exporter) noexcept;
  std::uint64_t (*exported)(const Handle* exporter) noexcept;
  std::uint64_t (*failed_exports)(const Handle* exporter) noexcept;
};

using EntryFunction = const Api* (*)();

}  // namespace zinq::telemetry::otlp::module
