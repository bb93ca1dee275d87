// The keyring: workspace master keys that cannot be derived again, kept for other workspaces in
// the system graph "urn:zinq:keyring" of a keyring workspace (a user's wallet keeps the keys of
// the user's workspaces). One triple per workspace: the workspace's id, sys:workspaceMasterKey,
// and the key's 64 lower-case hex digits as a plain literal.
//
// A rotated workspace also keeps its earlier keys, as sys:retiredWorkspaceMasterKey triples,
// for reading what they sealed; they are never used to seal.
//
// A workspace has at most one key here: storing a key replaces the one there was, and a lookup
// or a listing that meets two different keys for one workspace fails rather than pick one by
// row order. Reads report their failures (unlike the other capability readers); writes are
// system updates, landed on "main" before the call returns. No key, and no text holding one,
// is ever logged or put into an error text. Stateless; safe from any task.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/core/workspace_id.hpp>
#include <zinq/workspaces/master_key.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

// The workspace's key, none when the keyring holds none. Fails with "keyring lookup failed: {}",
// "unexpected query result type for keyring lookup", "keyring query returned no ?wmk binding",
// "expected literal, got: {}" (the kind of term only: the value may be a key), the hex reader's
// texts, or "keyring holds more than one key for workspace {}".
[[nodiscard]] asio::awaitable<std::expected<std::optional<WorkspaceMasterKey>, std::string>>
keyring_lookup_workspace_key(const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// Every key of the keyring. The first bad row fails the listing: "keyring list-all failed: {}",
// "unexpected query result type for keyring list-all", "keyring query returned no ?ws binding",
// "keyring query returned no ?wmk binding", "expected IRI, got: {}", "invalid workspace ID in
// keyring: {}", "expected literal, got: {}", the hex reader's texts, or "keyring holds more than
// one key for workspace {}".
[[nodiscard]] asio::awaitable<
    std::expected<std::map<core::WorkspaceId, WorkspaceMasterKey>, std::string>>
keyring_list_workspace_keys(const WorkspaceHandle& handle);

// Stores the workspace's key, replacing any key it had ("keyring: store workspace key").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> keyring_store_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const WorkspaceMasterKey& key);

// Replaces the workspace's key and keeps the one replaced as a retired key (what it sealed
// stays readable); with no key stored nothing is written and the call succeeds ("keyring:
// rotate workspace key").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> keyring_rotate_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace,
    const WorkspaceMasterKey& key);

// The keys the workspace had before its rotations (sys:retiredWorkspaceMasterKey), each once, in
// no particular order; none for a workspace never rotated. Fails with the lookup's texts.
[[nodiscard]] asio::awaitable<std::expected<std::vector<WorkspaceMasterKey>, std::string>>
keyring_lookup_retired_workspace_keys(const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// Removes the workspace's key and its retired keys, if any ("keyring: remove workspace key").
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> keyring_remove_workspace_key(
    const WorkspaceHandle& handle, const core::WorkspaceId& workspace);

// The update texts of the writes above; `hex` is the key's text form (a text to wipe after use).
[[nodiscard]] std::string keyring_store_text(const core::WorkspaceId& workspace,
                                             std::string_view hex);
[[nodiscard]] std::string keyring_rotate_text(const core::WorkspaceId& workspace,
                                              std::string_view hex);
[[nodiscard]] std::string keyring_remove_text(const core::WorkspaceId& workspace);

}  // namespace zinq::workspaces
