// The opening both schema services share: the caller checked (an Active Reader), the workspace
// opened, the state to read chosen. A refusal is the response to send; a state of none is a
// branch without a head (it holds nothing).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/core/branch_id.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/host/node_state.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/storage/storage_context.hpp>

namespace zinq::host::schema_reading {

// `what` names the operation in a refusal; `failure_prefix` leads an internal failure's text.
[[nodiscard]] asio::awaitable<
    std::expected<std::optional<storage::StorageContext>, protocol::WorkspaceResponse>>
open_schema_state(NodeState& state, core::WorkspaceId workspace_id,
                  std::optional<core::BranchRef> branch_ref, std::optional<std::string> caller_did,
                  std::string_view what, std::string_view failure_prefix, std::uint32_t version);

}  // namespace zinq::host::schema_reading
