/*
 * Declares the workspace subcommands on a CLI11 node and turns a finished parse of that node into
 * a WorkspaceCommand. workspace_command_args must run before the parse and
 * workspace_command_from_matches after it, on the same group. Only strings join the two halves: a
 * subcommand or argument name must be spelled alike in both. Values declared through converted are
 * read back with the same converter, while the others are taken as plain text.
 */
#include "workspace/workspace_command_args.hpp"

#include <string_view>

#include "lib/value_conversions.hpp"

namespace zinq::cli {
namespace {

constexpr std::string_view kWskWorkspaceHelp = "Workspace name, short ID, or full URN";

constexpr std::string_view kWskUnloadLongAbout =
    "Unload a workspace from memory (operator tooling).\n\n"
    "The workspace remains hosted (data on disk) and will be reloaded on demand when next "
    "accessed.";

// A positional named by its value name; every positional of the group is required.
CLI::Option* ws_add_positional(CLI::App& sub, const std::string& value_name,
                               std::string_view help) {
  // A name without leading dashes makes a positional in CLI11, and positionals are filled in the
  // order they were added.
  return sub.add_option(value_name)->description(std::string(help))->required();
}

// WORKSPACE is added here, before the caller adds its own positionals, so it comes first on the
// command line of each subcommand made this way.
CLI::App* ws_add_workspace_subcommand(CLI::App& group, const std::string& name,
                                      std::string description) {
  auto* sub = group.add_subcommand(name, std::move(description));
  converted(ws_add_positional(*sub, "WORKSPACE", kWskWorkspaceHelp), convert_workspace_arg);
  return sub;
}

// Builds both help texts from the same table that the parser's spellings come from. With
// always-loaded followed by on-demand, the short text ends in "[possible values: always-loaded,
// on-demand]" and the long one has a line with an explanation for each value.
std::string ws_policy_help() {
  std::string values;
  std::string long_values;
  for (const auto arg : kRetentionPolicyArgs) {
    const auto value = retention_policy_possible_value(arg);
    // The separator goes in front of a value and is left out while the list is still empty, so
    // there is no comma at either end.
    values += values.empty() ? "" : ", ";
    values += value.value;
    long_values += "\n- " + std::string(value.value) + ": " + std::string(value.help);
  }
  constexpr std::string_view kHelp = "Policy: `always-loaded` or `on-demand`";
  return pick_help(std::string(kHelp) + " [possible values: " + values + "]",
                   std::string(kHelp) + "\n\nPossible values:" + long_values);
}

// The id must be one that was declared with convert_workspace_arg; the default fits the
// subcommands made by ws_add_workspace_subcommand.
WorkspaceArg ws_workspace_of(const CLI::App& sub, const std::string& id = "WORKSPACE") {
  // The parser has converted the value already: this conversion cannot fail.
  return converted_value(*sub.get_option(id), convert_workspace_arg).value();
}

// An option that has no text reads as an empty string, so this function cannot tell a missing
// value from an empty one.
std::string ws_text_of(const CLI::App& sub, const std::string& id) {
  return option_text(*sub.get_option(id)).value_or(std::string());
}

}  // namespace

// A subcommand added here also needs a branch in workspace_command_from_matches; without it the
// line parses and is then reported as unrecognized.
void workspace_command_args(CLI::App& group) {
  auto* create = group.add_subcommand("create", "Create a new workspace");
  create->add_option("--name")
      ->description("Human-readable workspace name")
      ->type_name("<NAME>")
      ->required();
  auto* list =
      group.add_subcommand("list", "List workspaces on the connected node or across the network");
  // The listing's options are declared by its own hook, whose counterpart reads them back when the
  // command is built.
  workspace_list_options_hook(*list);
  ws_add_workspace_subcommand(group, "info", "Show details for a workspace");
  auto* use = group.add_subcommand("use", "Set the active workspace");
  // This positional is called WORKSPACE_REF, so the common helper does not fit and the reading
  // side has to pass the id explicitly.
  converted(ws_add_positional(*use, "WORKSPACE_REF", kWskWorkspaceHelp), convert_workspace_arg);
  group.add_subcommand("current", "Show the currently active workspace");
  ws_add_workspace_subcommand(group, "owner", "Display the owner's identity for a workspace");
  ws_add_workspace_subcommand(group, "rotate-key", "Rotate the workspace master key (owner only)");
  auto* rename = ws_add_workspace_subcommand(group, "rename", "Rename a workspace");
  // Added after WORKSPACE: in "rename a b", a is the workspace and b the new name.
  ws_add_positional(*rename, "NAME", "New human-readable name");
  auto* retention = ws_add_workspace_subcommand(group, "set-retention",
                                                "Set the runtime retention policy for a workspace");
  // The converter runs as part of the parse, so an unknown policy is refused there and the later
  // conversion can rely on the value.
  converted(ws_add_positional(*retention, "POLICY", ws_policy_help()), convert_retention_policy);
  // The option is not required, and nothing in this declaration ties it to the policy: a line with
  // always-loaded may carry it too, and the value is stored in the command either way.
  converted(retention->add_option("--idle-ttl")
                ->description("Idle TTL in seconds (only for `on-demand`, default 300)")
                ->type_name("<IDLE_TTL>")
                ->default_str("300"),
            convert_u64);
  ws_add_workspace_subcommand(group, "load", "Load a workspace into memory (operator tooling)");
  // The long text says that the data stays on disk; pick_help chooses between it and the one-line
  // form.
  ws_add_workspace_subcommand(
      group, "unload",
      pick_help("Unload a workspace from memory (operator tooling)", kWskUnloadLongAbout));
  ws_add_workspace_subcommand(group, "delete",
                              "Delete a workspace and its local data (owner only)");
  auto* invite =
      ws_add_workspace_subcommand(group, "invite", "Invite a member (Admin or Owner only)");
  ws_add_positional(*invite, "IDENTITY", "Member identity");
  // ROLE has no converter, so the grammar lets any word through and the command carries it as
  // typed. The same holds for IDENTITY here and in the member commands below.
  ws_add_positional(*invite, "ROLE", "Role to grant: Reader, Writer, or Admin");
  ws_add_workspace_subcommand(group, "members", "List all members of a workspace");
  ws_add_workspace_subcommand(group, "accept-invite", "Accept a pending invitation");
  ws_add_workspace_subcommand(group, "decline-invite", "Decline a pending invitation");
  auto* suspend =
      ws_add_workspace_subcommand(group, "suspend", "Suspend a member (Admin or Owner only)");
  ws_add_positional(*suspend, "IDENTITY", "Member identity to suspend");
  auto* reactivate = ws_add_workspace_subcommand(
      group, "reactivate", "Reactivate a suspended member (Admin or Owner only)");
  ws_add_positional(*reactivate, "IDENTITY", "Member identity to reactivate");
  auto* revoke = ws_add_workspace_subcommand(
      group, "revoke", "Revoke a member and rotate the WMK (Admin or Owner only)");
  ws_add_positional(*revoke, "IDENTITY", "Member identity to revoke");
}

std::expected<WorkspaceCommand, std::string> workspace_command_from_matches(const CLI::App& group) {
  using W = WorkspaceCommand;
  // After a parse, get_subcommands returns the subcommands found on the line, not all those
  // declared, so an empty list means the user gave none. Only the first is used.
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) return std::unexpected("A subcommand is required");
  const CLI::App& sub = *chosen.front();
  const std::string& name = sub.get_name();
  // Each branch below either fills command.value or returns an error, so the default-constructed
  // value does not reach the caller.
  W command;
  if (name == "create") {
    command.value = W::Create{ws_text_of(sub, "--name")};
  } else if (name == "list") {
    // The options come from the hook, which must read the same node that
    // workspace_list_options_hook was given.
    command.value = W::List{workspace_list_options_from_hook(sub)};
  } else if (name == "info") {
    command.value = W::Info{ws_workspace_of(sub)};
  } else if (name == "use") {
    // The id matches the one declared for use; the default "WORKSPACE" does not exist on this
    // subcommand.
    command.value = W::Use{ws_workspace_of(sub, "WORKSPACE_REF")};
  } else if (name == "current") {
    command.value = W::Current{};
  } else if (name == "owner") {
    command.value = W::Owner{ws_workspace_of(sub)};
  } else if (name == "rotate-key") {
    command.value = W::RotateKey{ws_workspace_of(sub)};
  } else if (name == "rename") {
    command.value = W::Rename{ws_workspace_of(sub), ws_text_of(sub, "NAME")};
  } else if (name == "set-retention") {
    // The values are given by position, so their order must follow the fields of SetRetention.
    // Each value call relies on the parser having accepted the text with the same converter.
    command.value = W::SetRetention{
        ws_workspace_of(sub),
        converted_value(*sub.get_option("POLICY"), convert_retention_policy).value(),
        converted_value(*sub.get_option("--idle-ttl"), convert_u64).value()};
  } else if (name == "load") {
    command.value = W::Load{ws_workspace_of(sub)};
  } else if (name == "unload") {
    command.value = W::Unload{ws_workspace_of(sub)};
  } else if (name == "delete") {
    command.value = W::Delete{ws_workspace_of(sub)};
  } else if (name == "invite") {
    // The two texts are placed by position, identity before role; swapping them would still
    // compile, since both are strings.
    command.value =
        W::Invite{ws_workspace_of(sub), ws_text_of(sub, "IDENTITY"), ws_text_of(sub, "ROLE")};
  } else if (name == "members") {
    command.value = W::Members{ws_workspace_of(sub)};
  } else if (name == "accept-invite") {
    command.value = W::AcceptInvite{ws_workspace_of(sub)};
  } else if (name == "decline-invite") {
    command.value = W::DeclineInvite{ws_workspace_of(sub)};
  } else if (name == "suspend") {
    command.value = W::Suspend{ws_workspace_of(sub), ws_text_of(sub, "IDENTITY")};
  } else if (name == "reactivate") {
    command.value = W::Reactivate{ws_workspace_of(sub), ws_text_of(sub, "IDENTITY")};
  } else if (name == "revoke") {
    command.value = W::Revoke{ws_workspace_of(sub), ws_text_of(sub, "IDENTITY")};
  } else {
    // Reached when a declared subcommand has no branch above.
    return std::unexpected("unrecognized subcommand '" + name + "'");
  }
  return command;
}

}  // namespace zinq::cli
