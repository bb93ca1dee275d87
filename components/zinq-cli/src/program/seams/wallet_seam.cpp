// The wallet seam: the `wallet` command.

#include <CLI/CLI.hpp>

#include <memory>

#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/cli/wallet.hpp"

namespace zinq::cli {

std::optional<CommandPlugin> wallet_command_plugin() {
  return CommandPlugin{
      [](CLI::App& node) -> CommandArm {
        struct Args {
          std::optional<std::string> name;
          std::string wallet;
        };
        // CLI11 writes into these fields during the parse, after this function has returned. The
        // arm's copy of the shared pointer keeps them alive until then.
        auto args = std::make_shared<Args>();
        // An index here is a row of kWalletSubcommands, and the arm gives each index a fixed
        // meaning: 0 create, 1 import, 2 show, 3 list, 4 use. Reordering the table would run the
        // wrong command.
        std::array<CLI::App*, 5> subs{};
        for (std::size_t i = 0; i < subs.size(); ++i) {
          const auto& row = kWalletSubcommands[i];
          subs[i] = node.add_subcommand(std::string(row.name), pick_help(row.help, row.long_help));
        }
        // Create and import write the same name field; the arm hands it to whichever was parsed.
        for (CLI::App* sub : {subs[0], subs[1]}) {
          sub->add_option("--name", args->name, std::string(kWalletNameHelp))->type_name("<NAME>");
        }
        subs[4]->add_option("wallet", args->wallet, std::string(kWalletUseArgHelp))->required()->type_name("<WALLET>");
        return [args, subs](const ArmCall& call) -> asio::awaitable<Outcome> {
          // The chain below tests four entries and leaves Use for the rest, so a further
          // subcommand needs its own branch before the last.
          WalletCommand command{WalletCommand::List{}};
          if (subs[0]->parsed()) command.value = WalletCommand::Create{args->name};
          else if (subs[1]->parsed()) command.value = WalletCommand::Import{args->name};
          else if (subs[2]->parsed()) command.value = WalletCommand::Show{};
          else if (subs[3]->parsed()) command.value = WalletCommand::List{};
          else command.value = WalletCommand::Use{args->wallet};
          auto ctx = command_env_for_arm(call);
          if (!ctx) co_return std::unexpected(ctx.error());
          co_return co_await run_wallet_command(std::move(command), *ctx);
        };
      },
      false};
}

}  // namespace zinq::cli
