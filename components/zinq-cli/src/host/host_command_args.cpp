// The `host` group's grammar and its parsed value.

#include "host/host_command_args.hpp"

#include "program/group_args.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {
namespace ga = group_args;

namespace host_grammar {

// Declares the host group's subcommands to CLI11 and turns a finished parse into a HostCommand.
// kSubcommands holds the names and help texts, kNames repeats the names for the lookup, and
// host_command_args attaches options by row number. host_command_from_matches reads the options
// back by the same spellings from a group that host_command_args has set up and that has been
// parsed. A name, row position or option changed in one of these places therefore has to be
// changed in the others too.
constexpr std::string_view kUserHelp =
    "Use user-scoped service registration instead of system mode";

// One row for each subcommand. long_help stays empty where the short text is all there is, and
// pick_help is given both.
struct Texts {
  std::string_view name;
  std::string_view help;
  std::string_view long_help;
};

// In declaration order.
constexpr Texts kSubcommands[] = {
    {"default", "Set the default node",
     "Set the default node.\n\n"
     "Discovers nodes over the `zinq/node-query/1` protocol and saves the matching node's peer "
     "endpoint ticket locally."},
    {"uninstall", "Remove daemon service registration for a node", {}},
    {"start", "Start installed daemon service for a node", {}},
    {"stop", "Stop installed daemon service for a node", {}},
    {"status", "Show the node's status over the peer endpoint's status protocol",
     "Show the node's status over the peer endpoint's status protocol.\n\n"
     "Connects to the running node over QUIC and queries its `NodeProfile`. Daemon state is "
     "auto-detected and included in the response."},
    {"compact", "Compact pack files to reclaim dead space",
     "Compact pack files to reclaim dead space.\n\n"
     "Rewrites live blocks from sealed pack files with high dead-entry ratios into fresh packs "
     "and removes the originals. The server must be stopped first (compaction acquires the block "
     "store lock)."},
    {"keys", "List all persisted node and gateway identities",
     "List all persisted node and gateway identities.\n\n"
     "Reads the identity manifest and shows each entry's name, DID, default status, and whether "
     "a data directory exists."},
    {"recover", "Recover a node from its persisted identity",
     "Recover a node from its persisted identity.\n\n"
     "Recreates the node data directory using the identity secret stored in the credential "
     "store. The node must have been previously initialized (its identity must be in the "
     "manifest)."},
    {"version", "Show the running node's version and identity",
     "Show the running node's version and identity.\n\n"
     "Connects to the node over QUIC and queries its `NodeProfile` for the binary version and "
     "DID-based node identifier."},
    {"logs", "Stream log events from a running node",
     "Stream log events from a running node.\n\n"
     "Connects to the node over the peer endpoint's `zinq/logs/1` protocol and displays events. "
     "By default shows recent events and exits. Use `--follow` to keep streaming."},
};

// The same names in the same order as kSubcommands. The lookup after parsing is given this list,
// so a new row there needs its name here as well.
constexpr std::string_view kNames[] = {"default", "uninstall", "start", "stop",    "status",
                                       "compact", "keys",      "recover", "version", "logs"};

}  // namespace host_grammar

// The rows are added first, then options are attached by index: 0 is default, 1 to 3 are
// uninstall, start and stop, 7 is recover and 9 is logs. A row put in before one of these shifts
// the numbers, and options would land on the wrong subcommand.
void host_command_args(CLI::App& group) {
  using namespace host_grammar;
  CLI::App* subs[std::size(kSubcommands)] = {};
  for (std::size_t i = 0; i < std::size(kSubcommands); ++i) {
    const auto& row = kSubcommands[i];
    subs[i] = group.add_subcommand(std::string(row.name), pick_help(row.help, row.long_help));
  }
  ga::add_node_ref_positional(
      *subs[0], "NODE_REF",
      "Node reference: name, name prefix, short ID, key ID, DID, or 64-char hex");
  ga::add_flag(*subs[1], "--user", kUserHelp);
  ga::add_flag(*subs[2], "--user", kUserHelp);
  ga::add_flag(*subs[3], "--user", kUserHelp);
  auto* name = ga::add_text(*subs[7], "--name", "NAME", "Name of the node to recover");
  auto* node_id = ga::add_text(*subs[7], "--node-id", "NODE_ID", "DID of the node to recover");
  // CLI11 makes an exclusion mutual, so giving both options is a parse error. With neither given,
  // run_host_recover takes the manifest's default node.
  node_id->excludes(name);
  CLI::App& logs = *subs[9];
  // Both spellings belong to one option, which is why reading --follow back also covers -f.
  ga::add_flag(logs, "-f,--follow", "Keep the stream open and display new events as they occur");
  ga::add_unsigned(logs, "--tail", "TAIL", "Show the last N events before streaming");
  ga::add_text(logs, "--target", "TARGET", "Only show events whose target starts with this prefix");
}

std::expected<HostCommand, std::string> host_command_from_matches(const CLI::App& group) {
  using namespace host_grammar;
  const auto matched = ga::matched_subcommand(group, kNames);
  if (!matched) return std::unexpected(matched.error());
  const CLI::App& sub = **matched;
  const std::string& name = sub.get_name();
  using H = HostCommand;
  if (name == "default") return H{H::Default{ga::node_ref(sub, "NODE_REF")}};
  if (name == "uninstall") return H{H::Uninstall{ga::flag(sub, "--user")}};
  if (name == "start") return H{H::Start{ga::flag(sub, "--user")}};
  if (name == "stop") return H{H::Stop{ga::flag(sub, "--user")}};
  if (name == "status") return H{H::Status{}};
  if (name == "compact") return H{H::Compact{}};
  if (name == "keys") return H{H::Keys{}};
  if (name == "recover") {
    return H{H::Recover{ga::text(sub, "--name"), ga::text(sub, "--node-id")}};
  }
  if (name == "version") return H{H::Version{}};
  // What is left is logs, since the other names in kNames have returned above. A new subcommand
  // needs its own branch before this line, or it would be taken for logs and asked for options it
  // does not have.
  return H{H::Logs{ga::flag(sub, "--follow"), ga::unsigned_value(sub, "--tail"),
                  ga::text(sub, "--target")}};
}

}  // namespace zinq::cli
