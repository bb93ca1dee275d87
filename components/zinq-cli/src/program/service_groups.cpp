// The plug-ins of the `gateway`, `custody`, `host` and `node` groups: their grammars join the
// tree, and each parsed value reaches an arm. The gateway's service actions run through the
// service layer and its views ask the gateway of this machine; `node ticket` asks the node's
// HTTP address; the custody group, the host group and the node group's other subcommands run
// their bodies.

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <variant>

#include "program/command_tree.hpp"
#include "custody/custody_command_args.hpp"
#include "gateway/gateway_command_args.hpp"
#include "host/host_command_args.hpp"
#include "node/node_command_args.hpp"
#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/custody_run.hpp"
#include "zinq/cli/gateway_run.hpp"
#include "zinq/cli/node_run.hpp"
#include "zinq/cli/host_command.hpp"
#include "zinq/cli/node_destroy.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/service_action.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/client_http/node_ticket.hpp"
#include "zinq/node_identity/env.hpp"
#include "zinq/node_init/program_run.hpp"

namespace zinq::cli {
namespace {

// What a node body takes from the call: the target, the verbosity's level word, the display
// flags, the connection settings, the working directory's session token and the streams.
NodeRun node_run_of(const ArmCall& call, client_quic::NodeTarget target) {
  // The target is moved into the run; everything else is taken from the call, which stays usable
  // for the arm.
  NodeRun run(std::move(target));
  run.level = std::string(remote_log_level(call.globals));
  run.long_ids = call.globals.long_ids;
  run.json = call.globals.json;
  run.connect = call.context.connect;
  // The callback keeps a pointer to the caller's context, not a copy, so the context must outlive
  // the run. The token itself is looked up only when a body calls this with a client.
  ProgramContext* context = &call.context;
  run.add_session_token = [context](client_quic::QuicClient& client) {
    discover_session_token(*context, client);
  };
  run.out = call.context.out;
  run.err = call.context.err;
  // Asks about the stream the call really writes to, so output sent to a file or a pipe counts as
  // no terminal.
  run.out_is_terminal = ::isatty(::fileno(call.context.out)) == 1;
  return run;
}

}  // namespace

CommandPlugin gateway_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            gateway_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              // The grammar was declared on this same group before the parse; the matches are read
              // from it only now, so the App must live as long as the arm.
              const auto command = gateway_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              using G = GatewayCommand;
              // These three act on the service and return before a target is worked out, so an
              // unusable node target cannot stop them.
              if (std::holds_alternative<G::Uninstall>(command->value) ||
                  std::holds_alternative<G::Start>(command->value) ||
                  std::holds_alternative<G::Stop>(command->value)) {
                const ServicePlaces places;
                co_return run_gateway_service_action(*command, places);
              }
              auto target = node_target_from_cli(call.globals);
              if (!target) co_return std::unexpected(target.error());
              // The view gets its own copies of the settings and the level word, while the target
              // is moved in, as nothing after this needs it.
              GatewayViewCall view{std::move(*target), call.context.connect,
                                   std::string(remote_log_level(call.globals)),
                                   call.globals.long_ids};
              auto viewing = run_gateway_view(*command, std::move(view));
              co_return co_await std::move(viewing);
            };
          },
          false, false};
}

CommandPlugin custody_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            custody_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto command = custody_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              // Custody takes only the two discovery settings from the call. No node target is
              // resolved here, so the global target options are not read by this arm.
              CustodyRun run;
              run.discovery = call.context.connect.discovery;
              run.mdns = call.context.connect.mdns;
              auto running = run_custody(*command, run);
              co_return co_await std::move(running);
            };
          },
          false, false};
}

// The host arm goes from the commands that need least to those that need most: keys, compact,
// recover and the service actions return first, then the host's node directory must be found, and
// only then is a node target resolved. A new command belongs at the step whose checks it needs.
CommandPlugin host_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            host_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto command = host_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              HostCallContext ctx;
              ctx.long_ids = call.globals.long_ids;
              ctx.out = call.context.out;
              ctx.err = call.context.err;
              // Only a target the user named is set here; without one ctx.target keeps its initial
              // state and the commands below still run.
              if (auto named = explicit_node_target(call.globals)) ctx.target = named->target;
              using H = HostCommand;
              if (std::holds_alternative<H::Keys>(command->value)) co_return run_host_keys(ctx);
              if (std::holds_alternative<H::Compact>(command->value)) {
                co_return run_host_compact(ctx);
              }
              if (const auto* recover = std::get_if<H::Recover>(&command->value)) {
                // The awaited body may refer to ctx, which lives in this coroutine's frame until
                // the await ends.
                auto recovering = run_host_recover(*recover, ctx);
                co_return co_await std::move(recovering);
              }
              if (std::holds_alternative<H::Uninstall>(command->value) ||
                  std::holds_alternative<H::Start>(command->value) ||
                  std::holds_alternative<H::Stop>(command->value)) {
                co_return run_host_service_action(*command, ctx);
              }
              // Only the failure matters; the directory itself is not used. Testing it before the
              // target makes a missing host directory the error shown, even when the target is bad
              // too.
              if (auto hosts = node_init::host_node_dir(node_identity::ProcessEnv::instance());
                  !hosts) {
                co_return std::unexpected(hosts.error());
              }
              auto target = node_target_from_cli(call.globals);
              if (!target) co_return std::unexpected(target.error());
              // This branch moves the target away but always returns, so the move into node_run_of
              // below still finds it whole.
              if (const auto* named = std::get_if<H::Default>(&command->value)) {
                HostDefaultCall where{std::move(*target), call.context.connect};
                auto choosing = run_host_default(*named, std::move(where), ctx);
                co_return co_await std::move(choosing);
              }
              NodeRun run = node_run_of(call, std::move(*target));
              if (const auto* logs = std::get_if<H::Logs>(&command->value)) {
                auto following = follow_node_logs(logs->tail, logs->target, logs->follow, run);
                co_return co_await std::move(following);
              }
              // A host command not handled above, other than Version, runs with the value
              // NodeCommand has by default.
              NodeCommand view;
              if (std::holds_alternative<H::Version>(command->value)) {
                view.value = NodeCommand::Version{};
              }
              auto showing = run_node_command(view, run);
              co_return co_await std::move(showing);
            };
          },
          false, false};
}

CommandPlugin node_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            node_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto command = node_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              // Destroy is handed the whole call and leaves before the target is resolved here, so
              // that step's errors do not come first.
              if (const auto* destroy = std::get_if<NodeCommand::Destroy>(&command->value)) {
                auto destroying = run_node_destroy_arm(*destroy, call);
                co_return co_await std::move(destroying);
              }
              // Ticket needs just the target: no NodeRun is built, so neither the session token
              // callback nor the connection settings take part.
              if (std::holds_alternative<NodeCommand::Ticket>(command->value)) {
                auto target = node_target_from_cli(call.globals);
                if (!target) co_return std::unexpected(target.error());
                auto running = client_http::run_node_ticket(target->target);
                co_return co_await std::move(running);
              }
              auto target = node_target_from_cli(call.globals);
              if (!target) co_return std::unexpected(target.error());
              NodeRun run = node_run_of(call, std::move(*target));
              // The wallet is looked up only if the body asks for it, so a subcommand that never
              // does cannot fail on a missing wallet environment. The callback holds the call by
              // reference, which is sound because the run is awaited to its end inside this arm.
              run.active_wallet_did = [&call]() -> std::expected<std::string, std::string> {
                auto env = command_env_for_arm(call);
                if (!env) return std::unexpected(env.error());
                return active_wallet_display_id(*env);
              };
              // As the run is a local of this coroutine, it must be awaited here and not handed to
              // work that goes on after the arm returns.
              auto running = run_node_command(*command, run);
              co_return co_await std::move(running);
            };
          },
          // The ticket asks the node's HTTP address: network work.
          false, false};
}

}  // namespace zinq::cli
