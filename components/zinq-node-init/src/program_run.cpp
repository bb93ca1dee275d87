/*
 * Runs one subcommand with logging set up around it. init_logging has plan_logging choose where
 * logs go, installs that plan, hands the log handles to the subcommand runner and prints the text
 * it returns. An error from planning, installing or running ends in fail, which logs it, prints it
 * and exits with status 1. init_logging owns the telemetry guard and keeps it until the subcommand
 * is done, because dropping it drains the log file writer.
 */
#include <zinq/node_init/program_run.hpp>

#include <cstdlib>

#include <zinq/fs/dirs.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/telemetry/setup.hpp>

namespace zinq::node_init {
namespace {

constexpr const char* kTarget = "zinq_node_init";

node_identity::Env& env_of(const ProgramHooks& hooks) {
  return hooks.env != nullptr ? *hooks.env : node_identity::ProcessEnv::instance();
}

// Only the two WithFile flavours dereference node_dir, so a plan that names one must carry a
// directory. plan_logging keeps this true by choosing the flavour from node_dir itself.
std::expected<telemetry::TelemetryGuard, telemetry::TelemetryError> install(const LoggingPlan& plan) {
  switch (plan.flavour) {
    case LoggingFlavour::ServiceWithFile:
      return telemetry::init_telemetry_with_file_logs(*plan.node_dir, kNodeLogFileName);
    case LoggingFlavour::ServiceConsole:
      return telemetry::init_telemetry_console();
    case LoggingFlavour::InteractiveWithFile:
      return telemetry::init_telemetry_with_file_logs_and_filter(
          telemetry::DEFAULT_INFO_FILTER, *plan.node_dir, kNodeLogFileName);
    case LoggingFlavour::InteractiveConsole:
      break;
  }
  return telemetry::init_telemetry_default_filter();
}

// Takes the caller's guard by reference because std::exit does not unwind the stack: the local in
// init_logging would never be destroyed, so it is reset here. After a failed plan or install the
// guard is still empty and the reset does nothing. Never returning is what lets callers
// dereference their result right after the check.
[[noreturn]] void fail(const std::string& error, std::optional<telemetry::TelemetryGuard>& guard,
                       const ProgramHooks& hooks) {
  ZINQ_ERROR(kTarget, "zinq-host exiting due to fatal error", field("error", error));
  std::fprintf(hooks.err, "Error: %s\n", error.c_str());
  // The file writer drains its queue when the guard goes, so the event above reaches node.log.
  guard.reset();
  std::fflush(hooks.out);
  std::fflush(hooks.err);
  std::exit(1);
}

}  // namespace

bool is_running_as_service(const node_identity::Env& env) { return env.contains(kServiceVariable); }

std::expected<std::filesystem::path, std::string> host_node_dir(const node_identity::Env& env) {
  auto data_dir = fs::resolve_data_dir_in(env.dir_environment());
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir / "host";
}

std::filesystem::path node_dir_for_id(const std::filesystem::path& base, std::string_view did) {
  constexpr std::string_view kPrefix = "did:key:";
  return base / std::string(did.starts_with(kPrefix) ? did.substr(kPrefix.size()) : did);
}

// --node takes precedence over the QUIC port, and with neither the resolver receives an empty
// reference. Only a malformed --node makes this fail.
std::expected<LoggingPlan, std::string> plan_logging(const ProgramCommand& command,
                                                    const ProgramHooks& hooks,
                                                    const node_identity::Env& env) {
  std::optional<core::NodeRef> reference;
  if (command.node) {
    auto parsed = core::parse_node_ref(*command.node);
    if (!parsed) return std::unexpected("invalid --node: " + parsed.error().to_string());
    reference = *std::move(parsed);
  } else if (command.quic_port) {
    reference = core::localhost_address(*command.quic_port);
  }

  LoggingPlan plan;
  // No data directory, no hook or an unresolved node is not an error here: node_dir stays empty
  // and a console flavour is chosen below.
  if (auto base = host_node_dir(env); base && hooks.resolve_local_node) {
    if (auto did = hooks.resolve_local_node(reference)) plan.node_dir = node_dir_for_id(*base, *did);
  }
  const bool service = is_running_as_service(env);
  if (service) {
    plan.flavour = plan.node_dir ? LoggingFlavour::ServiceWithFile : LoggingFlavour::ServiceConsole;
  } else {
    plan.flavour =
        plan.node_dir ? LoggingFlavour::InteractiveWithFile : LoggingFlavour::InteractiveConsole;
  }
  return plan;
}

void init_logging(const ProgramCommand& command, bool setup_wanted, const ProgramHooks& hooks) {
  std::optional<telemetry::TelemetryGuard> guard;
  if (setup_wanted) {
    auto plan = plan_logging(command, hooks, env_of(hooks));
    if (!plan) fail(plan.error(), guard, hooks);
    auto installed = install(*plan);
    if (!installed) fail(installed.error().to_string(), guard, hooks);
    guard = *std::move(installed);
  }
  ProgramCommand run = command;
  if (guard) {
    run.log_ring = guard->log_ring;
    run.log_dir = guard->log_dir;
  }
  // An unset runner becomes an ordinary error, so it leaves through fail as well.
  auto outcome = hooks.run_subcommand ? hooks.run_subcommand(run)
                                      : std::expected<std::string, std::string>(
                                            std::unexpected("no subcommand runner"));
  if (!outcome) fail(outcome.error(), guard, hooks);
  // An empty text prints nothing at all, not even the newline.
  if (!outcome->empty()) {
    std::fprintf(hooks.out, "%s\n", outcome->c_str());
    std::fflush(hooks.out);
  }
  guard.reset();
}

}  // namespace zinq::node_init
