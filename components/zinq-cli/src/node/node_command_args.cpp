// The `node` group's grammar and its parsed value.

#include "node/node_command_args.hpp"

#include "program/group_args.hpp"
#include "zinq/cli/program_context.hpp"

namespace zinq::cli {
namespace ga = group_args;

namespace node_grammar {

// Declares the subcommands of the `node` group to the parser and afterwards turns the parsed line
// into a NodeCommand. The texts table drives registration, and its order fixes the indices through
// which options are attached. After the parse, node_command_from_matches finds the chosen
// subcommand by name and reads its options back under the names they were registered with, so both
// functions must change together.
struct Texts {
  std::string_view name;
  std::string_view help;
  std::string_view long_help;
};

// In declaration order.
constexpr Texts kSubcommands[] = {
    {"destroy", "Destroy all local data for the selected node",
     "Destroy all local data for the selected node.\n\n"
     "If the node is running, sends a destroy request via the admin protocol. The node will "
     "unregister its daemon service, delete its data directory, and exit. If the node is not "
     "running, falls back to direct file deletion.\n\n"
     "By default, the node's identity is preserved in the identity manifest and credential store "
     "so it can be recovered on reinstall. Use `--purge` to permanently remove the identity."},
    {"rename", "Set a human-readable name for the node",
     "Set a human-readable name for the node.\n\n"
     "Node names are lower-kebab-case slugs (e.g. `bright-coral-fox`). A random name is "
     "auto-generated during `zinq-host init`."},
    {"list", "List nodes",
     "List nodes.\n\n"
     "Connects to a running node and queries its profile. With `--all`, discovers all nodes on "
     "the P2P network via TTL-bounded `zinq/node-query/1` traversal."},
    {"status", "Show the node's status over the peer endpoint's status protocol",
     "Show the node's status over the peer endpoint's status protocol.\n\n"
     "Connects to the running node over QUIC and queries its `NodeProfile`. Daemon state is "
     "auto-detected and included in the response."},
    {"version", "Show the running node's version and identity",
     "Show the running node's version and identity.\n\n"
     "Connects to the node over QUIC and queries its `NodeProfile` for the binary version and "
     "DID-based node identifier."},
    {"ticket", "Print the endpoint ticket for the node at --host/--port",
     "Print the endpoint ticket for the node at --host/--port.\n\n"
     "Fetches the node's QUIC address over HTTP and prints a ticket string that can be used with "
     "`--ticket` or pasted into the website to connect. Defaults to localhost and the default "
     "port when neither --host nor --port is given."},
    {"logs", "Stream log events from a running node",
     "Stream log events from a running node.\n\n"
     "Connects to the node over the peer endpoint's `zinq/logs/1` protocol and displays events. "
     "By default shows recent events and exits. Use `--follow` to keep streaming."},
};

// The names looked for after the parse. They repeat those of kSubcommands, so a subcommand added
// there has to be added here as well.
constexpr std::string_view kNames[] = {"destroy", "rename", "list",  "status",
                                       "version", "ticket", "logs"};

}  // namespace node_grammar

// Runs before the line is parsed. It only describes the grammar: no value is read here.
void node_command_args(CLI::App& group) {
  using namespace node_grammar;
  CLI::App* subs[std::size(kSubcommands)] = {};
  for (std::size_t i = 0; i < std::size(kSubcommands); ++i) {
    const auto& row = kSubcommands[i];
    // The pointers are kept in table order, so that the options below can be attached by index.
    subs[i] = group.add_subcommand(std::string(row.name), pick_help(row.help, row.long_help));
  }
  // Indices follow the rows of kSubcommands: 0 is destroy, 1 rename, 2 list and 6 logs. Inserting
  // or moving a row shifts them, and options would land on the wrong subcommand. Rows 3 to 5
  // (status, version, ticket) take no options of their own here.
  CLI::App& destroy = *subs[0];
  ga::add_flag(destroy, "--all", "Destroy all local nodes instead of just the selected one");
  ga::add_flag(destroy, "--yes", "Skip the interactive confirmation prompt");
  ga::add_flag(destroy, "--purge",
               "Also remove the identity from the manifest and credential store, making the "
               "identity unrecoverable");
  // Registered without dashes; node_command_from_matches reads it back under the same "NAME".
  ga::add_positional(*subs[1], "NAME", "New node name (lower-kebab-case)");
  CLI::App& list = *subs[2];
  ga::add_flag(list, "--all",
               "Discover all nodes on the P2P network instead of showing only the connected node");
  // The kinds the listing's criteria builder accepts.
  ga::add_text(list, "--kind", "KIND", "Filter by node kind: `host`, `gateway` or `zivurerav`");
  // Taken as free text, like the other filters: the names in the help are not enforced at this
  // point.
  ga::add_text(list, "--capability", "CAPABILITY",
               "Filter by capability (case-insensitive): sparql, cypher, gql, delegation, branch");
  ga::add_text(list, "--workspace", "WORKSPACE", "Filter by node root workspace ID");
  auto* owner = ga::add_text(list, "--owner", "OWNER", "Filter by owner DID (`did:key:z6Mk...`)");
  auto* mine = ga::add_flag(
      list, "--mine", "Show only nodes owned by the current user (from active wallet identity)");
  // CLI11 makes an exclusion mutual, so one call is enough: giving both --owner and --mine is a
  // parse error, whichever comes first.
  owner->excludes(mine);
  CLI::App& logs = *subs[6];
  // Two spellings of one flag; it is read back through the long one, which also covers `-f`.
  ga::add_flag(logs, "-f,--follow", "Keep the stream open and display new events as they occur");
  ga::add_unsigned(logs, "--tail", "TAIL", "Show the last N events before streaming");
  ga::add_text(logs, "--target", "TARGET", "Only show events whose target starts with this prefix");
}

// Call it after a successful parse of the same `group` that node_command_args filled. The error
// return comes only from the subcommand lookup.
std::expected<NodeCommand, std::string> node_command_from_matches(const CLI::App& group) {
  using namespace node_grammar;
  const auto matched = ga::matched_subcommand(group, kNames);
  if (!matched) return std::unexpected(matched.error());
  const CLI::App& sub = **matched;
  const std::string& name = sub.get_name();
  using N = NodeCommand;
  if (name == "destroy") {
    // Positional initialisation: the values must stay in the order of the fields of Destroy. Since
    // all three are flags, a swap would compile without complaint.
    return N{N::Destroy{ga::flag(sub, "--all"), ga::flag(sub, "--yes"),
                       ga::flag(sub, "--purge")}};
  }
  if (name == "rename") return N{N::Rename{ga::text(sub, "NAME").value_or("")}};
  if (name == "list") {
    N::List list;
    list.all = ga::flag(sub, "--all");
    // A text option that was not given stays empty, so "no filter" remains distinct from a filter
    // the user typed.
    list.kind = ga::text(sub, "--kind");
    list.capability = ga::text(sub, "--capability");
    list.workspace = ga::text(sub, "--workspace");
    list.owner = ga::text(sub, "--owner");
    list.mine = ga::flag(sub, "--mine");
    return N{std::move(list)};
  }
  // Status, version and ticket carry no values, so the type alone tells the caller what to run.
  if (name == "status") return N{N::Status{}};
  if (name == "version") return N{N::Version{}};
  if (name == "ticket") return N{N::Ticket{}};
  // Logs is the last of kNames and needs no test of its own. A new name without a branch above
  // would end up here and be taken for logs. With `logs -f --tail 20` the result holds follow set,
  // a tail of 20 and no target.
  return N{N::Logs{ga::flag(sub, "--follow"), ga::unsigned_value(sub, "--tail"),
                  ga::text(sub, "--target")}};
}

}  // namespace zinq::cli
