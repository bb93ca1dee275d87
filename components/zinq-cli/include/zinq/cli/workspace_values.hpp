#pragma once
// The small value sets of the workspace commands: the retention policy and the workspace kind
// as typed on the command line, and the JSON strings of the kind, member role and join policy
// in the rows the client prints.

#include <array>
#include <optional>
#include <string_view>

#include "zinq/core/workspace_id.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli {

// A command-line value and its help.
struct PossibleValue {
  std::string_view value;
  std::string_view help;
};

enum class RetentionPolicyArg : std::uint8_t { AlwaysLoaded, OnDemand };
enum class WorkspaceKindArg : std::uint8_t { Workspace, Wallet, System, HostRoot, Derived };

inline constexpr std::array<RetentionPolicyArg, 2> kRetentionPolicyArgs = {
    RetentionPolicyArg::AlwaysLoaded, RetentionPolicyArg::OnDemand};
inline constexpr std::array<WorkspaceKindArg, 5> kWorkspaceKindArgs = {
    WorkspaceKindArg::Workspace, WorkspaceKindArg::Wallet, WorkspaceKindArg::System,
    WorkspaceKindArg::HostRoot, WorkspaceKindArg::Derived};

[[nodiscard]] PossibleValue retention_policy_possible_value(RetentionPolicyArg arg);
[[nodiscard]] PossibleValue workspace_kind_possible_value(WorkspaceKindArg arg);

// The typed text matched exactly (case matters, no abbreviation).
[[nodiscard]] std::optional<RetentionPolicyArg> parse_retention_policy_arg(std::string_view text);
[[nodiscard]] std::optional<WorkspaceKindArg> parse_workspace_kind_arg(std::string_view text);

[[nodiscard]] core::WorkspaceKind workspace_kind_of(WorkspaceKindArg arg);

// The JSON string, quotes included: "host_root", "Owner", "AutoJoinRead", ...
[[nodiscard]] std::string_view workspace_kind_json(core::WorkspaceKind kind);
[[nodiscard]] std::string_view member_role_json(protocol::MemberRole role);
[[nodiscard]] std::string_view join_policy_json(protocol::JoinPolicy policy);

}  // namespace zinq::cli
