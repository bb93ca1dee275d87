// The `bench` group: `run` (its body is not built yet beyond the check of its options) and
// `generate`.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "bench/bench_command_args.hpp"
#include "program/command_tree.hpp"
#include "zinq/bench/duration_text.hpp"
#include "zinq/cli/generate.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::cli {

namespace {

[[noreturn]] void fail(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s\n", message.c_str());
  std::fflush(err);
  std::exit(1);
}

}  // namespace

void run_generate(const bench::GenerateArgs& args, std::FILE* err) {
  const std::filesystem::path& output = args.output;
  if (const auto dir = output.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail(err, "Failed to create directory " + dir.string() + ": " + ec.message());
  }
  auto writer = test_data::FileWriter::create(output.string());
  if (!writer) {
    const int code = writer.error().code;
    fail(err, "Failed to create " + output.string() + ": " +
                  (code != 0 ? std::string(std::strerror(code)) : writer.error().to_string()));
  }
  std::fprintf(err, "Generating LUBM data: %u universities, seed %llu\n", args.universities,
               static_cast<unsigned long long>(args.seed));
  std::fflush(err);
  const auto started = std::chrono::steady_clock::now();
  const test_data::LubmParams params{args.seed, args.universities, 0};
  auto count = test_data::write_lubm_ntriples(params, *writer);
  // Flushed before the size is read, so that the size shown is the whole file.
  if (count) {
    if (auto flushed = writer->flush(); !flushed) count = std::unexpected(flushed.error());
  }
  if (!count) fail(err, "Generation failed: " + count.error().to_string());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::error_code ec;
  const auto size = std::filesystem::file_size(output, ec);
  // Closed before "Done" is printed: a failing close ends the run as a failure only.
  if (auto closed = writer->close(); !closed)
    fail(err, "Generation failed: " + closed.error().to_string());
  const double mib = ec ? 0.0 : static_cast<double>(size) / 1048576.0;
  std::fprintf(err, "Done in %s:\n  Triples: %llu\n  File:    %s (%.1f MiB)\n",
               bench::format_duration_with_unit(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))
                   .c_str(),
               static_cast<unsigned long long>(*count), output.string().c_str(), mib);
}

CommandPlugin bench_command_plugin() {
  return {
      [](CLI::App& node) -> CommandArm {
        bench_command_args(node);
        return [&node](const ArmCall& call) -> asio::awaitable<Outcome> {
          auto command = bench_command_from_matches(node);
          if (!command) co_return std::unexpected(std::move(command).error());
          if (auto* run = std::get_if<BenchCommand::Run>(&command->value)) {
            // The runner's first step; the rest of the runner is not built yet.
            bench::validate_bench_args(run->args);
            co_return std::unexpected(not_built_text("bench run"));
          }
          run_generate(std::get<BenchCommand::Generate>(command->value).args, call.context.err);
          co_return std::string();
        };
      },
      false, true};
}

}  // namespace zinq::cli
