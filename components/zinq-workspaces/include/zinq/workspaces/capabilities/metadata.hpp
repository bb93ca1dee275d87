// Workspace descriptions in the system graph "urn:zinq:workspaces": that an IRI is a workspace,
// its name, its owner and the extra class of a wallet or host root. Listed with one query,
// written with small system updates (each landed on "main" before the call returns).
//
// The listing is lenient: a failed query lists nothing, and values that do not validate are
// replaced (a name by "unnamed", an owner by none). Stateless; safe from any task.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/workspace.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

using protocol::WorkspaceKind;
using protocol::WorkspaceProfile;

// sys:Wallet for a wallet, sys:HostRoot for a host root, none for the other kinds.
[[nodiscard]] std::optional<std::string> workspace_kind_class_iri(WorkspaceKind kind);
// The kind a class names by its local name after the last "#" (ASCII case ignored): HostRoot,
// Derived, System, Wallet; anything else, or no "#", is a plain workspace.
[[nodiscard]] WorkspaceKind workspace_kind_from_class_iri(std::string_view iri);

// Workspace IRI text -> profile with workspace_id, name (slug form), kind and owner_dids filled
// and every other field empty. A later row of one workspace replaces an earlier one.
[[nodiscard]] asio::awaitable<std::map<std::string, WorkspaceProfile>> list_workspace_metadata(
    const WorkspaceHandle& handle);
// The same listing, or the system read's failure (list_workspace_metadata logs it and answers
// no rows).
[[nodiscard]] asio::awaitable<std::expected<std::map<std::string, WorkspaceProfile>, std::string>>
read_workspace_metadata(const WorkspaceHandle& handle);

// Writes; each fails with the system update's error text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> insert_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, std::string_view name,
    const core::DidKey& owner);
// The same description, replacing every name and owner the workspace had, so registering a
// workspace again leaves one of each.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> upsert_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, std::string_view name,
    const core::DidKey& owner);
// Writes nothing, successfully, for a kind without a class.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> insert_workspace_type(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace, WorkspaceKind kind);
// Replaces every name and asserts sys:Workspace again (so a deleted description reappears).
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> rename_workspace(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const core::WorkspaceName& name);
// Removes the sys:Workspace class only; name, owner and kind class stay.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> delete_workspace_metadata(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// The composed texts of the writes above.
[[nodiscard]] std::string insert_workspace_metadata_text(const core::WorkspaceId& workspace,
                                                         std::string_view name,
                                                         const core::DidKey& owner);
[[nodiscard]] std::string upsert_workspace_metadata_text(const core::WorkspaceId& workspace,
                                                         std::string_view name,
                                                         const core::DidKey& owner);
[[nodiscard]] std::optional<std::string> insert_workspace_type_text(
    const core::WorkspaceId& workspace, WorkspaceKind kind);
[[nodiscard]] std::string rename_workspace_text(const core::WorkspaceId& workspace,
                                                std::string_view name);
[[nodiscard]] std::string delete_workspace_metadata_text(const core::WorkspaceId& workspace);

}  // namespace zinq::workspaces
