#pragma once
// The options of `node list` and `workspace list` turned into what the requests carry (node
// criteria, the connected node's workspace filter, the workspace-query criteria) and into the
// checks the client applies to the rows it gets back. Every failure is an error text the
// command prints before it sends anything.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/cli/workspace_list.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/protocol/records/hosting.hpp"
#include "zinq/protocol/records/node_criterion.hpp"
#include "zinq/protocol/records/query_stream.hpp"

namespace zinq::cli {

inline constexpr std::string_view kAnonymousCallerDid = "did:key:anonymous";
inline constexpr std::string_view kListingNeedsWallet =
    "listing with `--mine` or `--owned` requires an active wallet";

// Kind, capability, workspace, owner, in that order; the first failure ends the building.
// Kind and capability are matched after ASCII lower-casing; the HTTP gateway capability cannot
// be asked for.
[[nodiscard]] std::expected<std::vector<protocol::NodeCriterion>, std::string> node_list_criteria(
    const std::optional<std::string>& kind, const std::optional<std::string>& capability,
    const std::optional<std::string>& workspace, const std::optional<std::string>& owner);

// The filter of the connected node's list request. `wallet_did` is the active wallet's DID, none
// when there is no active wallet.
[[nodiscard]] std::expected<protocol::WorkspaceFilter, std::string> workspace_list_filter(
    const WorkspaceListOptions& options, const std::optional<std::string>& wallet_did);

// The workspace-query criteria: HasKind, NamePrefix, IsPublic, MinPageCount, OwnedBy,
// HostedOn, HasMember, MountedIn, each only when its option is given (HasKind always).
[[nodiscard]] std::vector<protocol::WorkspaceCriterion> workspace_query_criteria(
    const WorkspaceListOptions& options);
// The same with OwnedBy `did` at the end (the user's own workspaces through the network).
[[nodiscard]] std::vector<protocol::WorkspaceCriterion> workspace_query_criteria_owned_by(
    const WorkspaceListOptions& options, std::string_view did);

// The local checks of a discovered row: owned, name, public, minimum pages, owner, mounted in.
// Kind and member are left to the answering nodes.
[[nodiscard]] bool workspace_row_matches(const WorkspaceListOptions& options,
                                         const protocol::WorkspaceProfile& row,
                                         const std::optional<std::string>& wallet_did);
// The same for the connected node's own rows, with the hosting node checked against the
// connected node's id when it is known.
[[nodiscard]] bool node_workspace_row_matches(const WorkspaceListOptions& options,
                                              const protocol::WorkspaceProfile& row,
                                              const std::optional<std::string>& wallet_did,
                                              const std::optional<core::NodeId>& node_did);

// The connected node's rows in listing order: by name, then by id text, both byte-wise.
void sort_node_workspace_rows(std::span<protocol::WorkspaceProfile> rows);

}  // namespace zinq::cli
