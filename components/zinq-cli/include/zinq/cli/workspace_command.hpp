#pragma once
// The `workspace` group: its parsed value, its body, and the active workspace of the working
// directory (ZINQ_WORKSPACE in `.env.local`).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "zinq/cli/client_command.hpp"
#include "zinq/cli/program_context.hpp"
#include "zinq/cli/workspace_list_options.hpp"
#include "zinq/cli/workspace_values.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli {

inline constexpr std::string_view kNoActiveSession =
    "No active session. Run `zinq session create` first.";
inline constexpr std::string_view kNoActiveWorkspace = "No active workspace.";

struct WorkspaceCommand {
  struct Create { std::string name; };
  // The listing's own options (its body: list_workspaces, workspace_listing.hpp).
  struct List { WorkspaceListOptions options; };
  struct Info { WorkspaceArg workspace; };
  struct Use { WorkspaceArg workspace_ref; };
  struct Current {};
  struct Owner { WorkspaceArg workspace; };
  struct RotateKey { WorkspaceArg workspace; };
  struct Rename { WorkspaceArg workspace; std::string name; };
  struct SetRetention { WorkspaceArg workspace; RetentionPolicyArg policy; std::uint64_t idle_ttl = 300; };
  struct Load { WorkspaceArg workspace; };
  struct Unload { WorkspaceArg workspace; };
  struct Delete { WorkspaceArg workspace; };
  struct Invite { WorkspaceArg workspace; std::string identity; std::string role; };
  struct Members { WorkspaceArg workspace; };
  struct AcceptInvite { WorkspaceArg workspace; };
  struct DeclineInvite { WorkspaceArg workspace; };
  struct Suspend { WorkspaceArg workspace; std::string identity; };
  struct Reactivate { WorkspaceArg workspace; std::string identity; };
  struct Revoke { WorkspaceArg workspace; std::string identity; };
  std::variant<Create, List, Info, Use, Current, Owner, RotateKey, Rename, SetRetention, Load,
               Unload, Delete, Invite, Members, AcceptInvite, DeclineInvite, Suspend, Reactivate,
               Revoke>
      value;
};

// ZINQ_WORKSPACE when set and not empty, else "No active workspace.".
[[nodiscard]] std::string current_workspace_text();

// Writes ZINQ_WORKSPACE into `.env.local` of the working directory (0600, atomic, other lines
// kept), then into this process's environment: "Active workspace set to {}".
[[nodiscard]] std::expected<std::string, std::string> set_active_workspace(std::string_view workspace);

// The text of `workspace info` from the profile and the Hosts answer (none: the request failed).
[[nodiscard]] std::string workspace_info_text(const protocol::WorkspaceProfile& profile,
                                              const std::vector<protocol::WorkspaceHosting>* hosts);
// The text of `workspace members`.
[[nodiscard]] std::string workspace_members_text(const std::vector<protocol::MemberEntry>& members);

[[nodiscard]] asio::awaitable<Outcome> run_workspace_command(WorkspaceCommand command,
                                                             const ArmCall& call);

}  // namespace zinq::cli
