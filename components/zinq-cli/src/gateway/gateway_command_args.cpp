// The `gateway` group's grammar and its parsed value.

#include "gateway/gateway_command_args.hpp"

#include "program/group_args.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {
namespace ga = group_args;

namespace gateway_grammar {

// One text shared by the three service subcommands, which all declare the same `--user` flag.
constexpr std::string_view kUserHelp =
    "Use user-scoped service registration instead of system mode";

// As with the other pairs below, the short text opens the long one, so a change of wording has to
// be made in both.
constexpr std::string_view kStatusHelp =
    "Show the gateway's status over the peer endpoint's node-query protocol";
constexpr std::string_view kStatusLongHelp =
    "Show the gateway's status over the peer endpoint's node-query protocol.\n\n"
    "Connects to the node, discovers the registered gateway, then queries the gateway's "
    "profile. Daemon state is auto-detected and included in the response.";
constexpr std::string_view kVersionHelp = "Show the running gateway's version and identity";
constexpr std::string_view kVersionLongHelp =
    "Show the running gateway's version and identity.\n\n"
    "Connects to the node, discovers the registered gateway, then queries the gateway's profile "
    "for its binary version and DID-based node identifier.";
constexpr std::string_view kLogsHelp = "Stream log events from the gateway over the peer endpoint";
constexpr std::string_view kLogsLongHelp =
    "Stream log events from the gateway over the peer endpoint.\n\n"
    "Discovers the gateway via socket discovery, then streams logs from the gateway's "
    "`zinq/logs/1` endpoint.";

// Must list the same names that `gateway_command_args` declares. The reader tests all but the last
// and takes the remainder as `logs`, so a new name needs its own arm before that final return.
constexpr std::string_view kNames[] = {"uninstall", "start", "stop", "status", "version", "logs"};

}  // namespace gateway_grammar

void gateway_command_args(CLI::App& group) {
  using namespace gateway_grammar;
  // Declares a subcommand whose one option is `--user`. The three that go through here are exactly
  // those for which the reader asks for that flag.
  auto service = [&](const char* name, const char* help) {
    auto* sub = group.add_subcommand(name, help);
    ga::add_flag(*sub, "--user", kUserHelp);
  };
  service("uninstall", "Remove daemon service registration for the gateway");
  service("start", "Start installed daemon service for the gateway");
  service("stop", "Stop installed daemon service for the gateway");
  // `status` and `version` declare no options, and so the reader builds their values from the name
  // alone.
  group.add_subcommand("status", pick_help(kStatusHelp, kStatusLongHelp));
  group.add_subcommand("version", pick_help(kVersionHelp, kVersionLongHelp));
  auto* logs = group.add_subcommand("logs", pick_help(kLogsHelp, kLogsLongHelp));
  // CLI11 splits the name at the comma into a short and a long form of one flag. The reader asks
  // for `--follow` and so sees `-f` as well.
  ga::add_flag(*logs, "-f,--follow", "Keep the connection open for new events");
  // Neither this nor `--target` is marked required, so a bare `logs` parses too.
  ga::add_unsigned(*logs, "--tail", "TAIL", "Number of most-recent events to show");
  ga::add_text(*logs, "--target", "TARGET",
               "Only show events whose target starts with this prefix");
}

std::expected<GatewayCommand, std::string> gateway_command_from_matches(const CLI::App& group) {
  using namespace gateway_grammar;
  // Holds either the matched subcommand or the error text, which goes to the caller as it is. The
  // comparisons below rely on the name being one of `kNames`.
  const auto matched = ga::matched_subcommand(group, kNames);
  if (!matched) return std::unexpected(matched.error());
  const CLI::App& sub = **matched;
  const std::string& name = sub.get_name();
  using G = GatewayCommand;
  // The flag is looked up on the matched subcommand, not on the group, because each of the three
  // carries its own `--user`.
  if (name == "uninstall") return G{G::Uninstall{ga::flag(sub, "--user")}};
  if (name == "start") return G{G::Start{ga::flag(sub, "--user")}};
  if (name == "stop") return G{G::Stop{ga::flag(sub, "--user")}};
  if (name == "status") return G{G::Status{}};
  if (name == "version") return G{G::Version{}};
  // Filled by position: follow, tail, target. For `logs -f --tail 20` that is true, 20 and no
  // target, so a change in the order of the record's members must be repeated here.
  return G{G::Logs{ga::flag(sub, "--follow"), ga::unsigned_value(sub, "--tail"),
                  ga::text(sub, "--target")}};
}

}  // namespace zinq::cli
