// The plug-ins of the `gateway`, `custody`, `host` and `node` groups: their grammars join the
// tree, and each parsed value reaches an arm. The gateway's service actions run through the
// service layer, `node ticket` asks the node's HTTP address, the custody group and the node
// group's other subcommands (not `node destroy`) run their bodies; every other subcommand answers
// that its body is not built yet (the parsed value is made first, so that the arm a body lands in
// starts from it).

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
#include "zinq/cli/node_run.hpp"
#include "zinq/cli/host_command.hpp"
#include "zinq/cli/node_destroy.hpp"
#include "zinq/cli/program.hpp"
#include "zinq/cli/service_action.hpp"
#include "zinq/cli/session.hpp"
#include "zinq/client_http/node_ticket.hpp"

namespace zinq::cli {
namespace {

// "`zinq <group> <subcommand>` is not built yet".
Outcome unbuilt_subcommand(const CLI::App& group) {
  return std::unexpected(
      not_built_text(group.get_name() + " " + group.get_subcommands().front()->get_name()));
}

// The arm of a group whose bodies are not built.
template <class Command>
CommandPlugin unbuilt_group(void (*declare)(CLI::App&),
                            std::expected<Command, std::string> (*from_matches)(const CLI::App&)) {
  return {[declare, from_matches](CLI::App& node) -> CommandArm {
            declare(node);
            CLI::App* group = &node;
            return [group, from_matches](const ArmCall&) -> asio::awaitable<Outcome> {
              const auto command = from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              co_return unbuilt_subcommand(*group);
            };
          },
          false, true};
}

}  // namespace

CommandPlugin gateway_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            gateway_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall&) -> asio::awaitable<Outcome> {
              const auto command = gateway_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              using G = GatewayCommand;
              if (std::holds_alternative<G::Uninstall>(command->value) ||
                  std::holds_alternative<G::Start>(command->value) ||
                  std::holds_alternative<G::Stop>(command->value)) {
                const ServicePlaces places;
                co_return run_gateway_service_action(*command, places);
              }
              co_return unbuilt_subcommand(*group);
            };
          },
          false, true};
}

CommandPlugin custody_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            custody_command_args(node);
            CLI::App* group = &node;
            return [group](const ArmCall& call) -> asio::awaitable<Outcome> {
              const auto command = custody_command_from_matches(*group);
              if (!command) co_return std::unexpected(command.error());
              CustodyRun run;
              run.discovery = call.context.connect.discovery;
              run.mdns = call.context.connect.mdns;
              auto running = run_custody(*command, run);
              co_return co_await std::move(running);
            };
          },
          false, false};
}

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
              if (auto named = explicit_node_target(call.globals)) ctx.target = named->target;
              using H = HostCommand;
              if (std::holds_alternative<H::Keys>(command->value)) co_return run_host_keys(ctx);
              if (std::holds_alternative<H::Compact>(command->value)) {
                co_return run_host_compact(ctx);
              }
              if (const auto* recover = std::get_if<H::Recover>(&command->value)) {
                auto recovering = run_host_recover(*recover, ctx);
                co_return co_await std::move(recovering);
              }
              if (std::holds_alternative<H::Uninstall>(command->value) ||
                  std::holds_alternative<H::Start>(command->value) ||
                  std::holds_alternative<H::Stop>(command->value)) {
                co_return run_host_service_action(*command, ctx);
              }
              co_return unbuilt_subcommand(*group);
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
              if (const auto* destroy = std::get_if<NodeCommand::Destroy>(&command->value)) {
                auto destroying = run_node_destroy_arm(*destroy, call);
                co_return co_await std::move(destroying);
              }
              if (std::holds_alternative<NodeCommand::Ticket>(command->value)) {
                auto target = node_target_from_cli(call.globals);
                if (!target) co_return std::unexpected(target.error());
                auto running = client_http::run_node_ticket(target->target);
                co_return co_await std::move(running);
              }
              auto target = node_target_from_cli(call.globals);
              if (!target) co_return std::unexpected(target.error());
              NodeRun run(std::move(*target));
              run.level = std::string(remote_log_level(call.globals));
              run.long_ids = call.globals.long_ids;
              run.json = call.globals.json;
              run.connect = call.context.connect;
              ProgramContext* context = &call.context;
              run.add_session_token = [context](client_quic::QuicClient& client) {
                discover_session_token(*context, client);
              };
              run.active_wallet_did = [&call]() -> std::expected<std::string, std::string> {
                auto env = command_env_for_arm(call);
                if (!env) return std::unexpected(env.error());
                return active_wallet_display_id(*env);
              };
              run.out = call.context.out;
              run.err = call.context.err;
              run.out_is_terminal = ::isatty(::fileno(call.context.out)) == 1;
              auto running = run_node_command(*command, run);
              co_return co_await std::move(running);
            };
          },
          // The ticket asks the node's HTTP address: network work.
          false, false};
}

}  // namespace zinq::cli
