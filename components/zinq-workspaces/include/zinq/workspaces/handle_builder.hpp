// Genesis: a new workspace with its first commit. build_workspace_handle settles the
// workspace's id and master key, writes into the system graph "urn:zinq:workspaces" the
// workspace's description and its owner's Active Owner membership, checks that the owner may
// commit, records the commit "genesis" authored by the owner, writes the head file when the
// workspace has a directory, and opens the handle over that state.
//
// The master key is secret: it comes from the secure random generator (or the caller), is
// wiped wherever a copy is dropped, and is never logged. The workspace's extra class comes
// from its kind, never from caller text, so nothing a request carries reaches the update text
// unchecked.
//
// check_commit_membership is the commit-time question "may this identity write here?", asked
// of the very state about to be committed. It weighs every membership node of the identity
// (membership_rules.hpp), never just the first row a query returns.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/core/did_key.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/protocol/records/hosting.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

using MasterKey = security::SecretBytes<32>;

// The input of genesis, moved into it.
struct WorkspaceHandleBuilder {
  // Written as the workspace's name literal, as given.
  std::string name;
  // Wallet and HostRoot workspaces carry a second class (sys:Wallet, sys:HostRoot); the
  // other kinds none.
  protocol::WorkspaceKind kind = protocol::WorkspaceKind::Workspace;
  // Used only together with `master_key`; otherwise both are made afresh.
  std::optional<core::WorkspaceId> workspace_id;
  std::optional<MasterKey> master_key;
  // Every block of the new workspace goes through it.
  blockstore::BlockStore block_store;
  // Created with its parents when given; when absent nothing is written to disk.
  std::optional<std::filesystem::path> directory;
  // The owner: named in the description and the membership, and the genesis commit's author.
  core::DidKey owner;
};

struct GenesisResult {
  std::shared_ptr<WorkspaceHandle> handle;
  MasterKey master_key;
};

// Fails with one text: "failed to create workspace directory: {}", "failed to parse genesis
// metadata: {}", "failed to write genesis metadata: {}", "commit not allowed: {}", "failed to
// create genesis commit: {}" or "failed to write head file: {}". Nothing done before a failure
// is undone (a created directory stays).
[[nodiscard]] asio::awaitable<std::expected<GenesisResult, std::string>> build_workspace_handle(
    asio::any_io_executor executor, WorkspaceHandleBuilder builder);

// The update text genesis applies: the description (with the kind's class, if any), then the
// owner's Active Owner membership created at `now` ("%Y-%m-%dT%H:%M:%SZ").
[[nodiscard]] std::string genesis_text(const core::WorkspaceId& workspace, std::string_view name,
                                       protocol::WorkspaceKind kind, const core::DidKey& owner,
                                       std::string_view now);

// Succeeds when `author` stands Active as Writer, Admin or Owner in `context`'s
// "urn:zinq:workspaces" graph (written but uncommitted triples included). Refusals are
// Execution errors: "commit not allowed: no membership for {did}", "commit not allowed:
// membership not Active (state {state IRI})", "commit not allowed: role {role IRI} is not
// Writer or above"; a failing query is returned as the pipeline reported it. Read only; the
// caller keeps writers away from the context meanwhile.
[[nodiscard]] asio::awaitable<std::expected<void, core::QueryErrorKind>> check_commit_membership(
    const storage::StorageContext& context, const core::DidKey& author);

}  // namespace zinq::workspaces
