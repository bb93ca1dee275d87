/*
 * Maps the enums of the workspace commands to text and back. Two tables give the command-line
 * spelling and help of each argument value, and the parse functions search those same tables, so
 * help and parser cannot disagree about a spelling. The JSON functions return literals that
 * already include their quotes, for direct appending to a row.
 */
#include "zinq/cli/workspace_values.hpp"

namespace zinq::cli {
namespace {

// Indexed by the numeric value of RetentionPolicyArg, so the rows must stay in the order of its
// enumerators.
constexpr std::array<PossibleValue, 2> kRetention = {{
    {"always-loaded", "Loaded at startup, never evicted"},
    {"on-demand", "Loaded on first access, evicted after idle TTL"},
}};

// Indexed by WorkspaceKindArg in the same way. These are command-line spellings: "host-root" has a
// hyphen here but an underscore in the JSON.
constexpr std::array<PossibleValue, 5> kKinds = {{
    {"workspace", "Plain user workspace"},
    {"wallet", "Wallet workspace"},
    {"system", "System workspace (`sys:*`)"},
    {"host-root", "Host workspace (the host's own management workspace)"},
    {"derived", "Derived workspace"},
}};

}  // namespace

// The index is not checked, so arg must be a real enumerator with a row in the table.
PossibleValue retention_policy_possible_value(RetentionPolicyArg arg) {
  return kRetention[static_cast<std::size_t>(arg)];
}

PossibleValue workspace_kind_possible_value(WorkspaceKindArg arg) {
  return kKinds[static_cast<std::size_t>(arg)];
}

// The match is exact: "on-demand" is found, while "On-Demand" or an empty text gives nullopt.
std::optional<RetentionPolicyArg> parse_retention_policy_arg(std::string_view text) {
  for (auto arg : kRetentionPolicyArgs) {
    if (retention_policy_possible_value(arg).value == text) return arg;
  }
  return std::nullopt;
}

// Only the values listed in kWorkspaceKindArgs are tried, so a new kind needs an entry there as
// well as a table row.
std::optional<WorkspaceKindArg> parse_workspace_kind_arg(std::string_view text) {
  for (auto arg : kWorkspaceKindArgs) {
    if (workspace_kind_possible_value(arg).value == text) return arg;
  }
  return std::nullopt;
}

// Written as a switch rather than a cast, so the two enums need not share their numbering. With no
// default label, a compiler can warn when an enumerator is not handled.
core::WorkspaceKind workspace_kind_of(WorkspaceKindArg arg) {
  switch (arg) {
    case WorkspaceKindArg::Workspace: return core::WorkspaceKind::Workspace;
    case WorkspaceKindArg::Wallet: return core::WorkspaceKind::Wallet;
    case WorkspaceKindArg::System: return core::WorkspaceKind::System;
    case WorkspaceKindArg::HostRoot: return core::WorkspaceKind::HostRoot;
    case WorkspaceKindArg::Derived: return core::WorkspaceKind::Derived;
  }
  return core::WorkspaceKind::Workspace;
}

std::string_view workspace_kind_json(core::WorkspaceKind kind) {
  switch (kind) {
    case core::WorkspaceKind::Workspace: return "\"workspace\"";
    case core::WorkspaceKind::Wallet: return "\"wallet\"";
    case core::WorkspaceKind::System: return "\"system\"";
    case core::WorkspaceKind::HostRoot: return "\"host_root\"";
    case core::WorkspaceKind::Derived: return "\"derived\"";
  }
  // Reached only by a value outside the enumerators above; the row still gets a valid JSON string.
  return "\"workspace\"";
}

// Roles keep their capital letter in the JSON, unlike the workspace kinds.
std::string_view member_role_json(protocol::MemberRole role) {
  switch (role) {
    case protocol::MemberRole::Reader: return "\"Reader\"";
    case protocol::MemberRole::Writer: return "\"Writer\"";
    case protocol::MemberRole::Admin: return "\"Admin\"";
    case protocol::MemberRole::Owner: return "\"Owner\"";
  }
  return "\"Reader\"";
}

std::string_view join_policy_json(protocol::JoinPolicy policy) {
  switch (policy) {
    case protocol::JoinPolicy::InvitationOnly: return "\"InvitationOnly\"";
    case protocol::JoinPolicy::AutoJoinRead: return "\"AutoJoinRead\"";
    case protocol::JoinPolicy::AutoJoinWrite: return "\"AutoJoinWrite\"";
    case protocol::JoinPolicy::AutoJoinSelfScopedWrite: return "\"AutoJoinSelfScopedWrite\"";
  }
  // A value outside the enumerators is written as InvitationOnly.
  return "\"InvitationOnly\"";
}

}  // namespace zinq::cli
