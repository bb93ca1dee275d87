// Genesis of a workspace.

#include <zinq/workspaces/handle_builder.hpp>

#include <chrono>
#include <string>
#include <utility>

#include <zinq/fs/async_file_ops.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/runtime/cancellation.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/workspaces/capabilities/membership_rules.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update_text.hpp>
#include <zinq/workspaces/system_vocabulary.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::workspaces {

std::string genesis_text(const core::WorkspaceId& workspace, std::string_view name,
                         WorkspaceKind kind, const core::DidKey& owner, std::string_view now) {
  namespace term = sys::term;
  using sys::SysIri;
  using sys::SysTerm;
  using sys::vocab;
  const SysIri ws = SysIri::of(workspace);
  const SysIri did = SysIri::of(owner);
  // The owner's membership node shares the workspace's UUID.
  const SysIri membership = vocab(std::string(sys::kMembershipNodePrefix) +
                                  workspace.uuid().to_string());
  const SysTerm graph = sys::known_iri(sys::kWorkspacesGraph);
  const SysTerm workspace_part[] = {ws, vocab(term::kWorkspace), vocab(term::kName),
                                    SysTerm::literal(name), vocab(term::kOwner), did};
  const SysTerm membership_part[] = {
      membership,          vocab(term::kMembership), vocab(term::kIdentity),
      did,                 vocab(term::kRole),       vocab(MemberRole::Owner),
      vocab(term::kState), vocab(MemberState::Active), vocab(term::kInvitedBy),
      did,                 vocab(term::kCreatedAt),
      SysTerm::typed_literal(now, sys::known_iri(sys::kXsdDateTime))};
  const auto& w = workspace_part;
  const auto& m = membership_part;
  if (auto extra = workspace_kind_class_iri(kind)) {
    return sys::compose_system_text(
        "INSERT DATA {\n  GRAPH {} {\n    {} a {} ;\n      {} {} ;\n      {} {} .\n"
        "    {} a {} .\n"
        "    {} a {} ;\n      {} {} ;\n      {} {} ;\n      {} {} ;\n      {} {} ;\n"
        "      {} {} .\n  }\n}",
        {graph, w[0], w[1], w[2], w[3], w[4], w[5], ws, *SysIri::checked(*extra), m[0], m[1],
         m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11]});
  }
  return sys::compose_system_text(
      "INSERT DATA {\n  GRAPH {} {\n    {} a {} ;\n      {} {} ;\n      {} {} .\n"
      "    {} a {} ;\n      {} {} ;\n      {} {} ;\n      {} {} ;\n      {} {} ;\n"
      "      {} {} .\n  }\n}",
      {graph, w[0], w[1], w[2], w[3], w[4], w[5], m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7],
       m[8], m[9], m[10], m[11]});
}

asio::awaitable<std::expected<GenesisResult, std::string>> build_workspace_handle(
    asio::any_io_executor executor, WorkspaceHandleBuilder builder) {
  using Failure = std::unexpected<std::string>;
  // 1. Identity: an id and a key given together are kept; otherwise both are new, and a key
  // given alone is wiped as it goes out of scope.
  core::WorkspaceId id = core::new_workspace_id();
  WorkspaceMasterKey master_key;
  if (builder.workspace_id && builder.master_key) {
    id = *builder.workspace_id;
    master_key = *builder.master_key;
  } else {
    master_key = WorkspaceMasterKey::random();
  }
  if (builder.master_key) builder.master_key->wipe();
  builder.master_key.reset();

  // 2. Directory, with the branches directory in it: the sync of the workspace directory that
  // makes the head file durable below then makes that entry durable too, where the branches'
  // opening would sync the workspace directory once more for it. A workspace directory made
  // here has its own entry synced in its parent, or a power cut after a reported creation
  // could take the whole workspace while its registration elsewhere survives.
  if (builder.directory) {
    const std::filesystem::path workspace_dir = *builder.directory;
    const bool existed = co_await fs::fs_exists(workspace_dir);
    const std::filesystem::path branches = workspace_branches_dir(workspace_dir);
    auto made = co_await fs::fs_create_dir_all(branches);
    if (!made) {
      co_return Failure("failed to create workspace directory: " + made.error().to_string());
    }
    if (!existed) {
      std::filesystem::path parent = workspace_dir.parent_path();
      if (parent.empty()) parent = ".";
      auto synced = co_await fs::fs_sync_dir(std::move(parent));
      if (!synced) {
        co_return Failure("failed to sync workspace directory: " + synced.error().to_string());
      }
    }
  }

  // 3-7. The first state: the description and the owner's membership, not yet committed.
  auto context = storage::new_storage_context(builder.block_store, hamt::Hamt(builder.block_store),
                                              storage::Dictionary{});
  const std::string now = storage::format_utc_timestamp(std::chrono::system_clock::now());
  auto statement = parse_sparql::parse_sparql(
      genesis_text(id, builder.name, builder.kind, builder.owner, now));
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

  // 11-13. The handle over the committed state, "main" at the genesis commit. A workspace on
  // disk keeps its branches there from the start.
  if (builder.directory) {
    auto kept = co_await workspace_handle_open_kept(std::move(executor), std::move(id),
                                                    std::move(context), *builder.directory);
    if (!kept) co_return Failure(kept.error().to_string());
    co_return GenesisResult{std::move(*kept), std::move(master_key)};
  }
  auto handle = workspace_handle_open(std::move(executor), std::move(id), std::move(context));
  co_return GenesisResult{std::move(handle), std::move(master_key)};
}

}  // namespace zinq::workspaces
