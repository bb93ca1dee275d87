#pragma once
// The grammar of the `bench` group: `run` carries the options of `bench::BenchArgs`, `generate`
// those of `bench::GenerateArgs`, each option named after its field; and the parsed line turned
// back into the records. Private to the program.

#include <CLI/CLI.hpp>

#include <expected>
#include <string>

#include "zinq/cli/bench_command.hpp"

namespace zinq::cli {

// The options of each record, declared into the subcommand made for it.
void bench_run_args(CLI::App& run);
void bench_generate_args(CLI::App& generate);
// The records built back from the parsed subcommands, field by field (defaults included).
[[nodiscard]] bench::BenchArgs bench_run_args_from_matches(const CLI::App& run);
[[nodiscard]] bench::GenerateArgs bench_generate_args_from_matches(const CLI::App& generate);

// `run` and `generate`, in the order of the group's help.
void bench_command_args(CLI::App& group);
[[nodiscard]] std::expected<BenchCommand, std::string> bench_command_from_matches(
    const CLI::App& group);

}  // namespace zinq::cli
