// Genesis of a workspace.

#include <zinq/workspaces/handle_builder.hpp>

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <zinq/fs/async_file_ops.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/workspaces/head_file.hpp>

#include "../membership_terms.hpp"

namespace zinq::workspaces {
namespace {

// The second class of a workspace of this kind, if it has one.
std::optional<std::string> kind_class_iri(core::WorkspaceKind kind) {
  switch (kind) {
    case core::WorkspaceKind::Wallet: return detail::sys_iri("Wallet");
    case core::WorkspaceKind::HostRoot: return detail::sys_iri("HostRoot");
    default: return std::nullopt;
  }
}

// The description of the workspace, then its owner's membership, in one INSERT DATA. Every
// IRI comes from a validated id, the owner's did:key or the vocabulary; the name is the only
// free text and goes through the literal escape.
std::string genesis_text(const core::WorkspaceId& id, const WorkspaceHandleBuilder& builder,
                         const std::string& now) {
  using detail::sys_iri;
  const std::string& ws = id.urn();
  const std::string& owner = builder.owner.text();
  const std::string membership = sys_iri("membership/" + id.uuid().to_string());
  std::string text = fmt::format("INSERT DATA {{\n  GRAPH <{}> {{\n", detail::kWorkspacesGraph);
  text += fmt::format("    <{}> a <{}> ;\n      <{}> \"{}\" ;\n      <{}> <{}> .\n", ws,
                      sys_iri("Workspace"), sys_iri("name"),
                      storage::escape_sparql_literal(builder.name), sys_iri("owner"), owner);
  if (auto extra = kind_class_iri(builder.kind)) {
    text += fmt::format("    <{}> a <{}> .\n", ws, *extra);
  }
  text += fmt::format(
      "    <{}> a <{}> ;\n      <{}> <{}> ;\n      <{}> <{}> ;\n      <{}> <{}> ;\n"
      "      <{}> <{}> ;\n      <{}> \"{}\"^^<{}> .\n  }}\n}}",
      membership, sys_iri("Membership"), sys_iri("identity"), owner, sys_iri("role"),
      detail::role_iri(MemberRole::Owner), sys_iri("state"),
      detail::state_iri(MemberState::Active), sys_iri("invitedBy"), owner, sys_iri("createdAt"),
      now, detail::kXsdDateTime);
  return text;
}

}  // namespace

asio::awaitable<std::expected<GenesisResult, std::string>> build_workspace_handle(
    asio::any_io_executor executor, WorkspaceHandleBuilder builder) {
  using Failure = std::unexpected<std::string>;
  // 1. Identity: an id and a key given together are kept; otherwise both are new, and a key
  // given alone is wiped as it goes out of scope.
  core::WorkspaceId id = core::new_workspace_id();
  MasterKey master_key;
  if (builder.workspace_id && builder.master_key) {
    id = *builder.workspace_id;
    master_key = *builder.master_key;
  } else {
    master_key = MasterKey::random();
  }
  if (builder.master_key) builder.master_key->wipe();
  builder.master_key.reset();

  // 2. Directory.
  if (builder.directory) {
    auto made = co_await fs::fs_create_dir_all(*builder.directory);
    if (!made) {
      co_return Failure("failed to create workspace directory: " + made.error().to_string());
    }
  }

  // 3-7. The first state: the description and the owner's membership, not yet committed.
  auto context = storage::new_storage_context(builder.block_store, hamt::Hamt(builder.block_store),
                                              storage::Dictionary{});
  const std::string now = storage::format_utc_timestamp(std::chrono::system_clock::now());
  auto statement = parse_sparql::parse_sparql(genesis_text(id, builder, now));
  if (!statement) {
    co_return Failure("failed to parse genesis metadata: " +
                      core::QueryErrorKind(core::QueryErrorKind::Parse{statement.error()})
                          .to_string());
  }
  const runtime::CancellationToken never_cancelled;
  statement_pipeline::UpdateOptions options;
  options.caller = statement_pipeline::UpdateCaller::System;
  auto applied = co_await statement_pipeline::apply_update_operations(*statement, context,
                                                                      never_cancelled, options);
  if (!applied) {
    co_return Failure("failed to write genesis metadata: " + applied.error().to_string());
  }

  // 8. The owner may commit (it can fail only if the query itself fails).
  auto allowed = co_await check_commit_membership(context, builder.owner);
  if (!allowed) co_return Failure("commit not allowed: " + allowed.error().to_string());

  // 9. The genesis commit, authored by the owner.
  auto commit = co_await storage::context_commit_authored(context, "genesis", builder.owner.text());
  if (!commit) {
    co_return Failure("failed to create genesis commit: " + commit.error().to_string());
  }

  // 10. The head file.
  if (builder.directory) {
    auto written = co_await write_workspace_head_file(*builder.directory, blockstore::cid_hex(*commit));
    if (!written) co_return Failure(std::move(written.error()));
  }

  // 11-13. The handle over the committed state, "main" at the genesis commit.
  WorkspaceOptions handle_options;
  handle_options.directory = builder.directory;
  auto handle = workspace_handle_open(std::move(executor), std::move(id), std::move(context),
                                      std::move(handle_options));
  co_return GenesisResult{std::move(handle), std::move(master_key)};
}

}  // namespace zinq::workspaces
