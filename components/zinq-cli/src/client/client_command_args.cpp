/*
 * Declares the client subcommands and their options in a CLI11 tree, then reads the parsed tree
 * back into one `ClientCommand`. The two halves share no state but the tree itself: they meet
 * through the name strings, so an option read on the way back must carry the same name as the one
 * declared. Options with a typed value name their converter in both halves, once when declared and
 * once when read. The `branch` subcommand has subcommands of its own, so its reading goes down one
 * more level.
 */
#include "client/client_command_args.hpp"

#include "lib/value_conversions.hpp"

namespace zinq::cli {
namespace {

// A positional named by its value name, handed over as typed.
CLI::Option* client_add_positional(CLI::App& sub, const std::string& value_name, std::string help) {
  // CLI11 takes a name without leading dashes as a positional. Being required, its absence fails
  // the parse, before any reading below begins.
  return sub.add_option(value_name)->description(std::move(help))->required();
}

CLI::Option* client_add_value_option(CLI::App& sub, const std::string& name,
                                     const std::string& value_name, std::string help) {
  // The angle brackets are added here, so callers pass the bare word: `BRANCH` shows in the help
  // as `<BRANCH>`.
  return sub.add_option(name)->description(std::move(help))->type_name("<" + value_name + ">");
}

void client_add_branch_option(CLI::App& sub, std::string help) {
  converted(client_add_value_option(sub, "--branch", "BRANCH", std::move(help)),
            convert_branch_ref);
}

void client_add_workspace_option(CLI::App& sub, std::string help) {
  converted(client_add_value_option(sub, "--workspace", "WORKSPACE", std::move(help)),
            convert_workspace_arg);
}

// An option without text reads as an empty string. The callers use this only for the required
// positionals, where absence need not be told apart from empty.
std::string client_text_of(const CLI::App& sub, const std::string& id) {
  return option_text(*sub.get_option(id)).value_or(std::string());
}

// Keeps an absent option apart from a given one, which `--graph` needs because its absence selects
// the default graph.
std::optional<std::string> client_optional_text_of(const CLI::App& sub, const std::string& id) {
  return option_text(*sub.get_option(id));
}

// CLI11's `get_option` throws for a name that was never declared, so this suits only the
// subcommands that received `client_add_branch_option`. The same holds for the workspace reader
// and its option.
std::optional<core::BranchRef> client_branch_of(const CLI::App& sub) {
  return converted_value(*sub.get_option("--branch"), convert_branch_ref);
}

std::optional<WorkspaceArg> client_workspace_of(const CLI::App& sub) {
  return converted_value(*sub.get_option("--workspace"), convert_workspace_arg);
}

// The accepted values are spelled out by hand in both texts, so a new output format has to be
// added to each of them.
std::string client_format_help() {
  return pick_help("Output format [possible values: json, tsv]",
                   "Output format\n\n"
                   "Possible values:\n"
                   "- json: SPARQL Results JSON\n"
                   "- tsv:  Tab-separated values");
}

// Reads the second level of a branch line. For `branch create dev --from main` the chosen
// subcommand is `create`, `NAME` gives `dev` and `--from` gives `main`, and the result is a
// `Create` holding both.
std::expected<BranchCommand, std::string> client_branch_command_from_matches(
    const CLI::App& branch) {
  // Called without a filter, `get_subcommands` gives the subcommands matched on this line, not all
  // the declared ones, so the list is empty when none was typed.
  const auto chosen = branch.get_subcommands();
  if (chosen.empty()) return std::unexpected("A subcommand is required");
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();
  // `list` has to return before the lookup below: it declares no `NAME`, and asking CLI11 for an
  // undeclared option throws.
  if (name == "list") return BranchCommand{BranchCommand::List{}};
  auto branch_name = converted_value(*sub.get_option("NAME"), convert_branch_name);
  if (!branch_name) return std::unexpected("NAME is required");
  if (name == "create") {
    // Stays empty when `--from` is not given; only `create` declares this option, so it is read
    // inside this arm.
    auto from = converted_value(*sub.get_option("--from"), convert_branch_name);
    return BranchCommand{BranchCommand::Create{*std::move(branch_name), std::move(from)}};
  }
  if (name == "delete") return BranchCommand{BranchCommand::Delete{*std::move(branch_name)}};
  return std::unexpected("unrecognized subcommand '" + name + "'");
}

}  // namespace

void client_command_args(CLI::App& group) {
  auto* query = group.add_subcommand("query", "Execute a SPARQL query against a running node");
  client_add_positional(*query, "SPARQL", "The SPARQL query string");
  client_add_branch_option(*query, "Branch to query (name or urn:zinq:branch:...)");
  client_add_workspace_option(*query, "Workspace to query (name or urn:zinq:workspace:<uuid>)");
  // The default is stated twice: as the text `json` here and as `OutputFormat::Json` where the
  // query is read back. Change both together, or the help and the behaviour part ways.
  converted(client_add_value_option(*query, "--format", "FORMAT", client_format_help())
                ->default_str("json"),
            convert_output_format);

  // Takes the same arguments as `query` except `--format`, so the reading side must not ask this
  // subcommand for a format.
  auto* explain = group.add_subcommand("explain", "Show the query execution plan");
  client_add_positional(*explain, "SPARQL", "The SPARQL query string");
  client_add_branch_option(*explain, "Branch to query (name or urn:zinq:branch:...)");
  client_add_workspace_option(*explain, "Workspace to query (name or urn:zinq:workspace:<uuid>)");

  auto* update = group.add_subcommand("update", "Execute a SPARQL update against a running node");
  client_add_positional(*update, "SPARQL",
                        "The SPARQL update string (e.g. INSERT DATA, DELETE DATA)");
  client_add_branch_option(*update, "Branch to update (name or urn:zinq:branch:...)");
  client_add_workspace_option(*update, "Workspace to target (name or urn:zinq:workspace:<uuid>)");

  auto* import = group.add_subcommand("import", "Import an N-Triples file into the graph store");
  client_add_positional(*import, "FILE", "File path to import (N-Triples format)");
  client_add_branch_option(*import, "Branch to import into (name or urn:zinq:branch:...)");
  client_add_workspace_option(*import, "Workspace to target (name or urn:zinq:workspace:<uuid>)");
  // No converter is attached, so the graph IRI is carried on as the text that was typed.
  client_add_value_option(*import, "--graph", "GRAPH",
                          "Target graph IRI (default graph if omitted)");

  auto* branch = group.add_subcommand("branch", "Branch management commands");
  branch->add_subcommand("list", "List all branches");
  auto* create = branch->add_subcommand("create", "Create a new branch");
  // The converter is the one used again when `NAME` is read back; `create` and `delete` share that
  // reading code, so both must declare `NAME`.
  converted(client_add_positional(*create, "NAME", "Name of the branch to create"),
            convert_branch_name);
  converted(client_add_value_option(*create, "--from", "FROM", "Branch to fork from"),
            convert_branch_name);
  auto* remove = branch->add_subcommand("delete", "Delete a branch");
  converted(client_add_positional(*remove, "NAME", "Name of the branch to delete"),
            convert_branch_name);
}

std::expected<ClientCommand, std::string> client_command_from_matches(const CLI::App& group) {
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return std::unexpected("A subcommand is required");
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();
  ClientCommand command;
  if (name == "query") {
    const auto format = converted_value(*sub.get_option("--format"), convert_output_format);
    // The fields are filled by position: text, branch, workspace, format. Reordering the record's
    // members would mix up the values.
    command.value =
        ClientCommand::Query{client_text_of(sub, "SPARQL"), client_branch_of(sub),
                             client_workspace_of(sub), format.value_or(OutputFormat::Json)};
  } else if (name == "explain") {
    command.value = ClientCommand::Explain{client_text_of(sub, "SPARQL"), client_branch_of(sub),
                                           client_workspace_of(sub)};
  } else if (name == "update") {
    command.value = ClientCommand::Update{client_text_of(sub, "SPARQL"), client_branch_of(sub),
                                          client_workspace_of(sub)};
  } else if (name == "import") {
    command.value =
        ClientCommand::Import{client_text_of(sub, "FILE"), client_branch_of(sub),
                              client_workspace_of(sub), client_optional_text_of(sub, "--graph")};
  } else if (name == "branch") {
    // `sub` is the `branch` node here, whose own matched subcommand is read by the helper. Its
    // error text is passed up unchanged.
    auto branch = client_branch_command_from_matches(sub);
    if (!branch) return std::unexpected(std::move(branch).error());
    command.value = ClientCommand::Branch{*std::move(branch)};
  } else {
    // Reached when a subcommand is declared in the grammar but has no arm above, so each new one
    // needs both.
    return std::unexpected("unrecognized subcommand '" + name + "'");
  }
  return command;
}

}  // namespace zinq::cli
