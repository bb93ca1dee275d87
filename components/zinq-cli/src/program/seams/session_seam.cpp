// The session seam: the token of the working directory and the `session` command.

#include <CLI/CLI.hpp>

#include <vector>

#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/cli/session.hpp"

namespace zinq::cli {

SessionTokenLoader session_token_loader() {
  // Wrapped in a callable so that the token is looked up at each call.
  return []() -> std::expected<std::optional<std::string>, std::string> { return load_session_token(); };
}

std::optional<CommandPlugin> session_command_plugin() {
  return CommandPlugin{
      [](CLI::App& node) -> CommandArm {
        std::vector<std::pair<CLI::App*, SessionCommand>> subcommands;
        for (const auto& row : kSessionSubcommands) {
          // The result of session_command_from_word is dereferenced unchecked, so every name in
          // kSessionSubcommands must be a word it knows.
          subcommands.emplace_back(node.add_subcommand(std::string(row.name), std::string(row.help)),
                                   *session_command_from_word(row.name));
        }
        // The arm is made before the line is parsed, so it keeps the App pointers and asks
        // parsed() when it runs; the command tree must still exist then.
        return [subcommands](const ArmCall& call) -> asio::awaitable<Outcome> {
          // Show stands when no subcommand was parsed.
          SessionCommand command = SessionCommand::Show;
          for (const auto& [sub, which] : subcommands) {
            if (sub->parsed()) command = which;
          }
          auto ctx = command_env_for_arm(call);
          if (!ctx) co_return std::unexpected(ctx.error());
          co_return co_await run_session_command(command, *ctx);
        };
      },
      false};
}

}  // namespace zinq::cli
