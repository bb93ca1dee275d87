// The commands whose grammar the tree itself holds: version, completions, upgrade, format,
// install and logoff; and `login`, which takes no arguments.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "program/command_tree.hpp"
#include "zinq/cli/format_input.hpp"
#include "zinq/cli/arm_env.hpp"
#include "zinq/cli/install_command.hpp"
#include "zinq/cli/login.hpp"
#include "zinq/cli/upgrade.hpp"

namespace zinq::cli {
namespace {

// The real process: its own executable, the release source of its environment, and the
// installed services (the user's; the system's too when running as root).
Outcome upgrade_arm(const UpgradeOptions& options) {
  auto environment = upgrade_environment_from_process();
  if (!environment) return std::unexpected(environment.error());
  // Owns the controllers whose raw pointers go into `environment->services`. It has to live until
  // `run_upgrade` returns, which is why the call is made in this function.
  std::vector<std::unique_ptr<daemon::ServiceController>> controllers;
  std::vector<daemon::ServiceMode> modes{daemon::ServiceMode::User};
  // The effective user id decides, so running through sudo adds the system services to those of
  // the user mode.
  if (::geteuid() == 0) modes.push_back(daemon::ServiceMode::System);
  for (daemon::ServiceMode mode : modes) {
    auto unit_dir = daemon::default_unit_dir(mode);
    // A mode without a unit directory is left out and the upgrade goes on with the remaining ones;
    // `services` may end up empty.
    if (!unit_dir) continue;
    controllers.push_back(
        std::make_unique<daemon::ServiceController>(daemon::default_process_runner(), mode, std::move(*unit_dir)));
    // The pointer stays valid when the vector grows, because growth moves the `unique_ptr`s and
    // not the controllers they own. Storing the controllers by value would break this.
    environment->services.push_back(controllers.back().get());
  }
  return run_upgrade(options, *environment);
}

}  // namespace

CommandPlugin version_command_plugin() {
  return {[](CLI::App&) -> CommandArm {
            // The text is returned as the outcome, where the completions and format arms write to
            // the context's stream themselves and return an empty string.
            return [](const ArmCall&) -> asio::awaitable<Outcome> { co_return version_text(); };
          },
          false, true};
}

CommandPlugin completions_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            // CLI11 keeps a reference to the bound variable and fills it in while parsing, long
            // after this function has returned. Shared ownership through the arm's capture keeps
            // the string alive, so the arm must exist until parsing is done. The other commands
            // here bind their options the same way.
            auto shell = std::make_shared<std::string>();
            node.add_option("shell", *shell, "The shell to generate completions for")
                ->required()
                ->type_name("<SHELL>")
                ->check(CLI::IsMember({"bash", "elvish", "fish", "powershell", "zsh"}));
            return [shell](const ArmCall& call) -> asio::awaitable<Outcome> {
              // Bash needs no test of its own: the `IsMember` check has already refused anything
              // outside the five names. A shell added to that list must get a line here too, or it
              // would be given the bash script.
              Shell kind = Shell::Bash;
              if (*shell == "elvish") kind = Shell::Elvish;
              if (*shell == "fish") kind = Shell::Fish;
              if (*shell == "powershell") kind = Shell::Powershell;
              if (*shell == "zsh") kind = Shell::Zsh;
              const std::string script = completion_script(kind);
              // Written by length, unchanged and with no line break added. The empty outcome below
              // leaves nothing more to report.
              std::fwrite(script.data(), 1, script.size(), call.context.out);
              co_return std::string();
            };
          },
          false, true};
}

CommandPlugin upgrade_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            struct Args {
              bool check = false, dry_run = false, rollback = false;
              std::optional<std::string> version;
            };
            // One shared block for all options, captured by the arm. CLI11 writes into its members
            // during parsing, so the flags are meaningful only once the arm runs.
            auto args = std::make_shared<Args>();
            node.add_flag("--check", args->check,
                          pick_help("Check for upgrade availability without downloading",
                                    "Check for upgrade availability without downloading.\n\n"
                                    "Exits 0 when already up to date; exits 1 when an upgrade is "
                                    "available."));
            node.add_flag("--dry-run", args->dry_run, "Print what would be downloaded without doing it");
            node.add_flag("--rollback", args->rollback, "Restore the previous binary (`.prev`)");
            node.add_option("--version", args->version,
                            "Install a specific version instead of the latest")
                ->type_name("<VERSION>");
            node.footer(
                "Releases come from the built-in release server and are checked against its "
                "built-in signing key. ZINQ_RELEASE_URL (an https origin, or http on loopback) "
                "together with ZINQ_RELEASE_KEY (the Ed25519 public key, 64 hex digits) name "
                "another server and its key.");
            return [args](const ArmCall&) -> asio::awaitable<Outcome> {
              // The fields are filled by position and the first three are all `bool`, so
              // reordering them in `UpgradeOptions` would still compile and silently swap the
              // flags. An omitted `--version` stays `nullopt`.
              co_return upgrade_arm(UpgradeOptions{args->check, args->dry_run, args->rollback, args->version});
            };
          },
          false, true};
}

CommandPlugin format_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            // The optional tells an omitted argument, which stays `nullopt`, from one given as
            // text. It is passed on as is, and the choice between file, inline query and standard
            // input is left to `format_sparql_input`.
            auto input = std::make_shared<std::optional<std::string>>();
            node.add_option("input", *input, "File path, inline SPARQL string, or omit to read stdin")
                ->type_name("[INPUT]");
            return [input](const ArmCall& call) -> asio::awaitable<Outcome> {
              auto formatted = format_sparql_input(*input);
              if (!formatted) co_return std::unexpected(std::move(formatted.error()));
              // The formatted text ends in its own line break: written as it is.
              std::fwrite(formatted->data(), 1, formatted->size(), call.context.out);
              co_return std::string();
            };
          },
          false, true};
}

CommandPlugin logoff_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            // Starts as false, which is what the arm sees when the flag is absent.
            auto purge = std::make_shared<bool>(false);
            node.add_flag("--purge", *purge,
                          "Also remove the wallet seed phrase from the OS keychain and clear "
                          "`ZINQ_WALLET` from `.env.local`");
            return [purge](const ArmCall& call) -> asio::awaitable<Outcome> {
              // Building the environment may fail, and then nothing has been removed yet: the
              // error is returned before `run_logoff` is called.
              auto ctx = command_env_for_arm(call);
              if (!ctx) co_return std::unexpected(ctx.error());
              co_return run_logoff(*ctx, *purge);
            };
          },
          false, true};
}

CommandPlugin login_command_plugin() {
  return {[](CLI::App&) -> CommandArm {
            return [](const ArmCall& call) -> asio::awaitable<Outcome> {
              // Lives in this coroutine's frame, which stays allocated while the sign-in below is
              // suspended, so `*ctx` remains valid throughout the await.
              auto ctx = command_env_for_arm(call);
              if (!ctx) co_return std::unexpected(ctx.error());
              auto settings = login_settings_from(*ctx->env);
              auto running = run_login(*ctx, std::move(settings));
              co_return co_await std::move(running);
            };
          },
          // The sign-in talks to the web site and may make a session with the local node.
          false, false};
}

CommandPlugin install_command_plugin() {
  return {[](CLI::App& node) -> CommandArm {
            struct Args {
              bool all = false, node_only = false, gateway_only = false, zivurerav_only = false;
              // Kept at 1 when `--nodes` is omitted; `capture_default_str` below reads this value
              // for the help text, so the default is changed here.
              std::uint16_t nodes = 1;
              bool user = false, no_relay = false, no_start = false;
              std::optional<std::string> binaries;
            };
            auto args = std::make_shared<Args>();
            auto* all = node.add_flag("--all", args->all,
                                      "Install node, gateway, and zinq-zivurerav (co-located)");
            auto* node_only = node.add_flag(
                "--node-only", args->node_only,
                "Install only the node daemon (skip gateway and zinq-zivurerav)");
            auto* gateway_only = node.add_flag(
                "--gateway-only", args->gateway_only,
                "Install only the gateway (skip node and zinq-zivurerav)");
            auto* zivurerav_only = node.add_flag(
                "--custodian-only", args->zivurerav_only,
                "Install only zinq-zivurerav, the custodian (skip node and gateway)");
            // `excludes` returns the option it was called on and registers the conflict in both
            // directions, so the three statements cover all six pairs of the four flags. CLI11
            // then refuses any two of them together while parsing.
            all->excludes(node_only)->excludes(gateway_only)->excludes(zivurerav_only);
            node_only->excludes(gateway_only)->excludes(zivurerav_only);
            gateway_only->excludes(zivurerav_only);
            node.add_option(
                    "--nodes", args->nodes,
                    pick_help("Number of node daemons to install (default 1)",
                              "Number of node daemons to install (default 1).\n\nEach node gets "
                              "its own QUIC port starting from the default (4242, 4243, …) and "
                              "its own data directory. Identities are persisted in the manifest "
                              "so they survive reinstalls."))
                ->type_name("<N>")
                ->capture_default_str();
            node.add_flag("--user", args->user, "Install as a user service instead of system");
            node.add_flag("--no-relay", args->no_relay,
                          "Disable relay servers and DHT (LAN-only mDNS discovery)");
            node.add_flag("--no-start", args->no_start, "Do not start services after install");
            node.add_option(
                    "--binaries", args->binaries,
                    pick_help("Directory containing source binaries to install",
                              "Directory containing source binaries to install.\n\nWhen "
                              "specified, all four binaries (zinq, zinq-host, zinq-gateway, "
                              "zinq-zivurerav) are installed from this directory. Defaults to the "
                              "directory of the running executable."))
                ->type_name("<DIR>");
            return [args](const ArmCall& call) -> asio::awaitable<Outcome> {
              // The exclusions allow at most one of the four flags and this check demands at least
              // one, so exactly one is set from here on.
              if (!args->all && !args->node_only && !args->gateway_only && !args->zivurerav_only) {
                co_return std::unexpected(
                    "specify what to install: --all, --node-only, --gateway-only, or "
                    "--custodian-only\nRun `zinq install --help` for details.");
              }
              // Zero fits the unsigned type and passes the parser, so it is refused here, before
              // anything is installed.
              if (args->nodes == 0) co_return std::unexpected("--nodes must be at least 1");
              InstallOptions options;
              if (args->binaries) options.binaries = std::filesystem::path(*args->binaries);
              options.target_port = call.globals.port;
              options.nodes = args->nodes;
              // `--all` is not copied: it shows as all three narrowing flags being false. With
              // `--gateway-only`, for example, only `gateway_only` is true.
              options.node_only = args->node_only;
              options.gateway_only = args->gateway_only;
              options.zivurerav_only = args->zivurerav_only;
              options.user = args->user;
              options.no_start = args->no_start;
              // Passes on only those path variables that the environment file itself names, which
              // separates them from the ones set by the surrounding shell alone.
              for (std::string_view name : kInstallPathVariables) {
                if (env_file_variable_names().contains(name)) {
                  options.env_file_path_variables.emplace_back(name);
                }
              }
              std::vector<InstalledService> installed;
              // Points at the local above, so `installed` must not move or go away before
              // `run_install` returns. It is moved from only after that.
              options.installed = &installed;
              auto summary = run_install(options);
              // The start check is skipped when the install failed, when the user asked for no
              // start, or when no service was recorded. A failed install therefore returns its own
              // error straight away.
              if (summary && !args->no_start && !installed.empty()) {
                StartVerification how;
                std::FILE* out = call.context.out;
                // Captures the stream pointer by value, so the callback does not depend on `call`.
                // Flushing after each piece makes progress visible while the check is still
                // waiting.
                how.print = [out](std::string_view text) {
                  std::fwrite(text.data(), 1, text.size(), out);
                  std::fflush(out);
                };
                auto verifying = verify_services_started(std::move(installed), std::move(how));
                co_await std::move(verifying);
              }
              // The outcome is the install's own result; the start check reports through
              // `how.print` and does not alter it.
              co_return summary;
            };
          },
          // Copies, inits and systemctl calls one after another, and a start check that waits
          // on a timer, which the calling thread's loop serves as well: no worker threads, whose
          // start and end cost an install step more than its own work outside the children.
          false, true};
}

}  // namespace zinq::cli
