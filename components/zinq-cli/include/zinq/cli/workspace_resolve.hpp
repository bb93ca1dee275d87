#pragma once
// Turning a workspace reference as a user typed it into exactly one workspace id.
//
// A full id is taken as it stands, without asking anyone. A bare UUID is confirmed by asking
// the connected node for the detail of each kind's id in turn (workspace, wallet, system,
// host, derived); an unconfirmed UUID is the `workspace` kind's id. Every other form (short
// id, name with short id, name, other text) is matched against the node's own list first and,
// when that gives no single answer, against the workspaces that the graph of nodes offers
// (kind `workspace`, two hops, at most 500). A workspace that several peers offer counts
// once. When neither gives one answer the local list's explanation is the error.

#include <asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/client_quic/client.hpp"
#include "zinq/core/workspace_id.hpp"
#include "zinq/core/workspace_ref.hpp"
#include "zinq/protocol/records/workspace.hpp"

namespace zinq::cli {

// The bounds of the graph question asked when the node's own list gives no single answer.
inline constexpr std::uint8_t kWorkspaceDiscoveryHops = 2;
inline constexpr std::uint16_t kWorkspaceDiscoveryMaxResults = 500;

// The entries whose name equals `name` byte for byte, in list order.
[[nodiscard]] std::vector<protocol::WorkspaceProfile> workspaces_with_name(
    std::span<const protocol::WorkspaceProfile> entries, std::string_view name);

// The one entry `reference` names, or the text that explains why there is not exactly one:
// "no workspace matches "{}"" or the ambiguity list. Other text that names none or several
// entries is always "no workspace matches "{}"".
[[nodiscard]] std::expected<core::WorkspaceId, std::string> match_workspace_ref(
    const core::WorkspaceRef& reference, std::span<const protocol::WorkspaceProfile> entries);

// The entries with a later repetition of an earlier entry's id left out.
[[nodiscard]] std::vector<protocol::WorkspaceProfile> distinct_workspaces(
    std::vector<protocol::WorkspaceProfile> entries);

// Resolves an already parsed reference through `client` (its session token rides along).
[[nodiscard]] asio::awaitable<std::expected<core::WorkspaceId, std::string>>
resolve_parsed_workspace_ref(client_quic::QuicClient& client, core::WorkspaceRef reference);

// Parses `ref` (a malformed workspace URN is "invalid workspace ID: ...") and resolves it.
[[nodiscard]] asio::awaitable<std::expected<core::WorkspaceId, std::string>> resolve_workspace_ref(
    client_quic::QuicClient& client, std::string ref);

}  // namespace zinq::cli
