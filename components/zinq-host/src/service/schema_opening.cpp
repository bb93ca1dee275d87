/*
 * Takes a request from the caller's identity to the state it may read. The Reader role is checked
 * before the workspace is opened, and the branch is resolved last, against the opened workspace. A
 * step that fails returns a finished response and the later steps do not run.
 */
#include "service/schema_opening.hpp"

#include <zinq/network/service_executors.hpp>

#include "executor/workspace_access.hpp"
#include "service/graph_triples.hpp"

namespace zinq::host::schema_reading {

asio::awaitable<std::expected<std::optional<storage::StorageContext>, protocol::WorkspaceResponse>>
open_schema_state(NodeState& state, core::WorkspaceId workspace_id,
                  std::optional<core::BranchRef> branch_ref, std::optional<std::string> caller_did,
                  std::string_view what, std::string_view failure_prefix, std::uint32_t version) {
  auto checking = detail::require_role(state, workspace_id, caller_did,
                                       workspaces::MemberRole::Reader, what, version);
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));
  auto opening = state.registry_get_or_open(workspace_id);
  auto handle = co_await std::move(opening);
  if (!handle) {
    co_return std::unexpected(network::workspace_error_response(
        version, "NOT_FOUND", detail::workspace_not_found(workspace_id)));
  }
  auto choosing = state_to_read(**handle, branch_ref);
  auto chosen = co_await std::move(choosing);
  if (!chosen) {
    // The prefix is put before internal failures alone. With the prefix "failed to scan
    // ontologies: " and the message "x", the code INTERNAL sends "failed to scan ontologies: x",
    // and another code sends just "x".
    const std::string prefix = chosen.error().code == "INTERNAL" ? std::string(failure_prefix) : "";
    co_return std::unexpected(network::workspace_error_response(version, chosen.error().code,
                                                       prefix + chosen.error().message));
  }
  co_return std::move(*chosen);
}

}  // namespace zinq::host::schema_reading
