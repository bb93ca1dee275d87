// The process entry of zinq-host, in this order: the panic hook; the command line; -C; the
// standard ".env" chain of the (new) working directory; the --env-file values, which replace
// what is set (secret ones kept in the in-process environment overlay, never the real
// environment); `serve --data-dir` as ZINQ_DATA_DIR; the runtime (worker threads with 8 MiB
// stacks); console logging (warnings and errors) for every subcommand but serve; the run.
//
// Statuses: 0 success (and help, -V); 1 a failed subcommand ("Error: ..." on standard error),
// "fatal: ..." at start-up, or a forced exit; 2 a usage error or no arguments; 101 a panic on
// the main thread. Start-up warnings are "[node] warning: ..." lines on standard error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/core/name_error.hpp>
#include <zinq/core/node_ref.hpp>
#include <zinq/host/cli.hpp>

namespace zinq::host {

// Three lines, no final line feed: "{name} {version}", then "  binary version:    {version}"
// and "  build number:      282" (labels padded to 19 columns).
[[nodiscard]] std::string version_report_text(std::string_view name, std::string_view version);
[[nodiscard]] std::string host_version_text();

// --node parsed, else the local address of --quic-port, else none.
[[nodiscard]] std::expected<std::optional<core::NodeRef>, core::NameError> node_ref_from_globals(
    const Cli& cli);

[[nodiscard]] int host_main(int argc, char** argv);

}  // namespace zinq::host
