// The `bench` group: `run`, the benchmark runner reaching its node as every client command
// does (with the working directory's session token and workspace resolution), and `generate`.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "bench/bench_command_args.hpp"
#include "program/command_tree.hpp"
#include "zinq/bench/duration_text.hpp"
#include "zinq/bench/runner.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/client_quic/connect.hpp"
#include "zinq/cli/generate.hpp"
#include "zinq/test_data/byte_writer.hpp"
#include "zinq/test_data/lubm_generator.hpp"

namespace zinq::cli {

namespace {

// Being `[[noreturn]]`, it lets callers use a result right after the failed branch without an
// else. `std::exit` does not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void fail(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s\n", message.c_str());
  std::fflush(err);
  std::exit(1);
}

// The benchmark's surroundings in this program: the node of the ticket, else the node that the
// global options name (the node on this machine by default), with the directory's session
// token; `--workspace` resolved as every command resolves it; ZINQ_WORKSPACE as the active one.
bench::BenchRunEnv bench_run_env(const ArmCall& call) {
  bench::BenchRunEnv env;
  env.out = call.context.out;
  env.err = call.context.err;
  // The callbacks hold `call` by reference, so the returned environment must not outlive it. They
  // are also coroutines that reach `call` through the closure, so the closure itself has to stay
  // alive until each awaited operation has finished.
  env.connect = [&call](std::optional<std::string> ticket)
      -> asio::awaitable<std::expected<client_quic::QuicClient, std::string>> {
    // A ticket wins outright: the global options are not consulted when one is given. The type is
    // spelled out because both branches of the conditional must yield the same `std::expected`.
    auto named = ticket ? std::expected<client_quic::NodeTarget, std::string>(
                              client_quic::NodeTarget{{core::NodeRef::Ticket{*ticket}}, false})
                        : node_target_from_cli(call.globals);
    if (!named) co_return std::unexpected(std::move(named.error()));
    client_quic::NodeTarget target = std::move(*named);
    // Works on a copy, so `port_given` applies to this connection alone and the shared context
    // keeps its settings for the next one.
    auto options = call.context.connect;
    options.port_given = target.port_given;
    auto connecting = client_quic::connect_to_node(target.target, options);
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // Needs the open client, and runs before the client is handed over, so that later requests
    // such as workspace resolution come after the token lookup.
    discover_session_token(call.context, *client);
    co_return std::move(*client);
  };
  env.resolve_workspace = [&call](client_quic::QuicClient& client, std::string reference)
      -> asio::awaitable<std::expected<std::string, std::string>> {
    auto resolving = call.context.resolve_workspace_ref(client, std::move(reference));
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    co_return resolved->urn();
  };
  // Read when the runner asks, not when the environment is built. An empty variable counts as
  // unset, and the value is copied because the pointer from `getenv` may be invalidated by later
  // changes to the environment.
  env.active_workspace = []() -> std::optional<std::string> {
    const char* value = std::getenv("ZINQ_WORKSPACE");
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  return env;
}

}  // namespace

void run_generate(const bench::GenerateArgs& args, std::FILE* err) {
  const std::filesystem::path& output = args.output;
  // A bare file name such as "data.nt" has an empty parent path, for which there is no directory
  // to create. Directories that already exist are not an error.
  if (const auto dir = output.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail(err, "Failed to create directory " + dir.string() + ": " + ec.message());
  }
  auto writer = test_data::FileWriter::create(output.string());
  if (!writer) {
    const int code = writer.error().code;
    // Code 0 means there is no `errno` value to translate, so the error's own text is used in
    // place of `strerror`.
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
    // A flush failure is folded into `count`, so the check below covers both generating and
    // flushing. The triple count survives only if both succeed.
    if (auto flushed = writer->flush(); !flushed) count = std::unexpected(flushed.error());
  }
  if (!count) fail(err, "Generation failed: " + count.error().to_string());
  // Taken after the flush, so the time includes writing out buffered data but not the close.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::error_code ec;
  const auto size = std::filesystem::file_size(output, ec);
  // Closed before "Done" is printed: a failing close ends the run as a failure only.
  if (auto closed = writer->close(); !closed)
    fail(err, "Generation failed: " + closed.error().to_string());
  // A failed size query does not fail the run and shows as 0.0. Otherwise bytes are divided by
  // 1024 * 1024: a file of 5242880 bytes prints as 5.0 MiB.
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
        // `node` is captured by reference and read only when the arm runs, after parsing, so the
        // `CLI::App` must outlive the arm.
        return [&node](const ArmCall& call) -> asio::awaitable<Outcome> {
          auto command = bench_command_from_matches(node);
          if (!command) co_return std::unexpected(std::move(command).error());
          if (auto* run = std::get_if<BenchCommand::Run>(&command->value)) {
            // The environment refers to `call`, and awaiting the run here keeps this frame
            // suspended until it is over.
            auto running = bench::run_bench(std::move(run->args), bench_run_env(call));
            const int status = co_await std::move(running);
            // The runner's own status becomes the process's exit code, which an `Outcome` could
            // not carry as a number. Both streams are flushed first, and `std::exit` then ends the
            // process without returning to the awaiting code.
            if (status != 0) {
              std::fflush(call.context.out);
              std::fflush(call.context.err);
              std::exit(status);
            }
            co_return std::string();
          }
          // Runs synchronously on the calling thread, and a failure inside it exits the process,
          // so reaching the next line means the file was written and closed.
          run_generate(std::get<BenchCommand::Generate>(command->value).args, call.context.err);
          co_return std::string();
        };
      },
      false, false};
}

}  // namespace zinq::cli
