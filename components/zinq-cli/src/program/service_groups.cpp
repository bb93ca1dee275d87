// The plug-ins of the `gateway`, `custody`, `host` and `node` groups: their grammars join the
// tree, and each parsed value reaches an arm. The arms answer that the subcommand's body is not
// built yet; the parsed value is made first, so that the arm a body lands in starts from it.

#include <CLI/CLI.hpp>

#include <variant>

#include "program/command_tree.hpp"
#include "zinq/cli/custody_command.hpp"
#include "zinq/cli/gateway_command.hpp"
#include "zinq/cli/host_command.hpp"
#include "zinq/cli/node_command.hpp"

namespace zinq::cli {
namespace {

// The arm of a group whose bodies are not built: "`zinq <group> <subcommand>` is not built yet".
template <class Command>
CommandPlugin unbuilt_group(void (*declare)(CLI::App&), Command (*from_matches)(const CLI::App&)) {
  return {[declare, from_matches](CLI::App& node) -> CommandArm {
            declare(node);
            CLI::App* group = &node;
            return [group, from_matches](const ArmCall&) -> asio::awaitable<Outcome> {
              const Command command = from_matches(*group);
              (void)command;
              const std::string words =
                  group->get_name() + " " + group->get_subcommands().front()->get_name();
              co_return std::unexpected(not_built_text(words));
            };
          },
          false, true};
}

}  // namespace

CommandPlugin gateway_command_plugin() {
  return unbuilt_group(&gateway_command_args, &gateway_command_from_matches);
}

CommandPlugin custody_command_plugin() {
  return unbuilt_group(&custody_command_args, &custody_command_from_matches);
}

CommandPlugin host_command_plugin() {
  return unbuilt_group(&host_command_args, &host_command_from_matches);
}

CommandPlugin node_command_plugin() {
  return unbuilt_group(&node_command_args, &node_command_from_matches);
}

}  // namespace zinq::cli
