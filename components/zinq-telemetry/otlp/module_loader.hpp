// Loading the trace-export module: from beside the running program, once per process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "module_abi.hpp"

namespace zinq::telemetry::otlp::module {

// The module's functions from the file at `path`, or why it cannot be used.
[[nodiscard]] std::expected<const Api*, std::string> load_module(const std::filesystem::path& path);

// The module beside the running program (/proc/self/exe), loaded at the first call; later calls
// give the first answer.
[[nodiscard]] std::expected<const Api*, std::string> installed_module();

}  // namespace zinq::telemetry::otlp::module
