#include <zinq/host/entry.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <zinq/host/subcommands.hpp>
#include <zinq/node_identity/env.hpp>
#include <zinq/node_identity/env_file.hpp>
#include <zinq/node_init/program_run.hpp>
#include <zinq/node_mgmt/selection.hpp>
#include <zinq/runtime/runtime.hpp>
#include <zinq/telemetry/setup.hpp>

namespace zinq::host {
namespace {

constexpr std::size_t kThreadStackBytes = 8 * 1024 * 1024;

std::string padded(std::string_view label) {
  std::string out(label);
  if (out.size() < 19) out.append(19 - out.size(), ' ');
  return out;
}

// Step 5: the file's values replace what is set; secret ones stay in the in-process overlay.
void load_env_file_option(node_identity::Env& env, const std::filesystem::path& path) {
  auto loader = node_identity::EnvFileLoader::open(env, node_identity::EnvFileLoader::Mode::Read);
  if (!loader) {
    std::fprintf(stderr, "[node] warning: cannot create the encrypted env-file loader for %s: %s\n",
                 path.c_str(), loader.error().c_str());
    return;
  }
  auto values = loader->load(path);
  if (!values) {
    std::fprintf(stderr, "[node] warning: failed to load %s: %s\n", path.c_str(),
                 values.error().c_str());
    return;
  }
  for (auto& [name, value] : *values) {
    env.set(name, value);
    security::secure_wipe_range(value);
  }
}

// The runtime's worker threads take the process default; std::thread has no stack option.
void set_thread_stack_size() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
    (void)::pthread_setattr_default_np(&attr);
  }
  ::pthread_attr_destroy(&attr);
}

// The loop's workers: one per core up to four. Every handler posted wakes an idle worker if
// there is one, and the endpoint serialises its own work anyway, so on a many-core machine a
// worker per core spent a stream of custody puts mostly waking threads (an upload took about
// twice as long as with four); four still run several queries side by side.
constexpr std::size_t kMostWorkerThreads = 4;

std::size_t worker_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostWorkerThreads);
}

int run(int argc, char** argv) {
  telemetry::install_telemetry_panic_hook();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_command_line(args, [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Cli cli = std::get<Cli>(std::move(parsed));

  if (cli.directory && ::chdir(cli.directory->c_str()) != 0) {
    std::fprintf(stderr, "fatal: cannot chdir to %s: %s\n", cli.directory->c_str(),
                 std::strerror(errno));
    return 1;
  }
  auto& env = node_identity::ProcessEnv::instance();
  node_identity::load_standard_env_chain(env);
  if (cli.env_file) load_env_file_option(env, *cli.env_file);
  if (const auto* serve = std::get_if<ServeCommand>(&cli.command);
      serve && serve->data_dir_option) {
    env.set(kDataDirVariable, serve->data_dir->native());
  }
  // From here on threads run: the real environment is no longer changed.
  env.seal();

  // `version` prints a constant: it needs neither the runtime's threads nor logging, and it is
  // what scripts run to probe the program, so it starts no more than it uses.
  if (std::holds_alternative<VersionCommand>(cli.command)) {
    std::printf("%s\n", host_version_text().c_str());
    return 0;
  }

  set_thread_stack_size();
  runtime::Runtime rt(worker_threads());
  if (!cli.is_serve()) {
    // Without console logging (trace export switched on but unable to start: a bad endpoint, the
    // trace export module missing) the command still runs, and the reason is told.
    if (auto console = telemetry::init_host_telemetry(telemetry::DEFAULT_WARN_FILTER); !console) {
      std::fprintf(stderr, "warning: %s\n", console.error().to_string().c_str());
    }
  }

  node_init::ProgramCommand command{std::string(cli.subcommand_name()), cli.node,
                                    cli.quic_port};
  node_init::ProgramHooks hooks;
  hooks.env = &env;
  hooks.run_subcommand = [&](const node_init::ProgramCommand& run) -> std::expected<std::string,
      std::string> {
    auto outcome = rt.block_on(run_subcommand(cli, env, rt.executor(), ServeLogs{run.log_ring,
        run.log_dir}));
    node_identity::clear_secret_variables(env);
    if (!outcome) return std::unexpected("the subcommand's task failed: " + outcome.error().to_string());
    return *std::move(outcome);
  };
  hooks.resolve_local_node = [&](const std::optional<core::NodeRef>& ref)
      -> std::expected<std::string, std::string> {
    auto host_dir = node_init::host_node_dir(env);
    if (!host_dir) return std::unexpected(host_dir.error());
    auto node = node_mgmt::resolve_local_node(env, *host_dir, ref);
    if (!node) return std::unexpected(node.error());
    return node->did();
  };
  node_init::init_logging(command, cli.is_serve(), hooks);
  rt.shutdown();
  return 0;
}

}  // namespace

std::string version_report_text(std::string_view name, std::string_view version) {
  return std::string(name) + " " + std::string(version) + "\n  " + padded("binary version:") +
         std::string(version) + "\n  " + padded("build number:") + std::string(kBuildNumber);
}

std::string host_version_text() { return version_report_text(kProgramName, kVersion); }

std::expected<std::optional<core::NodeRef>, core::NameError> node_ref_from_globals(const Cli& cli) {
  if (cli.node) {
    auto parsed = core::parse_node_ref(*cli.node);
    if (!parsed) return std::unexpected(parsed.error());
    return std::optional<core::NodeRef>(*std::move(parsed));
  }
  if (cli.quic_port) return std::optional<core::NodeRef>(core::localhost_address(*cli.quic_port));
  return std::optional<core::NodeRef>();
}

int host_main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    telemetry::telemetry_panic_hook(e.what(), "zinq-host main");
    return 101;
  }
}

}  // namespace zinq::host
