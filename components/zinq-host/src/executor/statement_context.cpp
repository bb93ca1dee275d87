/*
 * Resolves a statement's workspace, checks the caller's role and carries out reads, updates and
 * branch statements on the opened handle. A read gets a reader that takes a fresh guard on the
 * workspace's state at each call. An update builds its state from a write branch's fork point,
 * applies the statement, commits, and hands the commit to the handle to finish. Branch statements
 * change the branch registry, except that dropping main becomes a reset: the other listed branches
 * are deleted and a CLEAR ALL is written through the update path. The role check comes before any
 * change, and registry access here runs under the branch manager's lock.
 */
#include <zinq/host/statement_context.hpp>

#include <zinq/branch/branch_entry.hpp>
#include <zinq/branch/branch_manager.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/name.hpp>
#include <zinq/hamt/hamt.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/statement_pipeline/update.hpp>
#include <zinq/storage/context_commit.hpp>
#include <zinq/storage/storage_context.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong deallocation in some of the
// coroutines below and warns; Asio allocates and frees frames through its own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every awaitable below is made in a statement of its own before it is awaited: g++ 12
// destroys the temporaries of a call inside a co_await expression twice.

namespace zinq::host {

namespace model = parse_sparql::model;
namespace sp = statement_pipeline;
using network::StatementAccess;
using workspaces::MemberRole;

namespace {

using Done = std::expected<void, core::SystemError>;

// Carries more than failed reads: bad branch names, an unopened workspace and a refused role reach
// the update and branch callers as this same storage error, told apart only by their text.
core::SystemError read_error(std::string text) { return core::StorageError::Read{std::move(text)}; }

std::string_view no_workspace_text() {
  return "no workspace named: the request carries no workspace_id";
}

// The handle of the named workspace, or the text of why there is none.
asio::awaitable<std::expected<WorkspaceHandlePtr, std::string>> open_named(
    const SharedNodeState& state, const std::optional<std::string>& workspace_id) {
  // A missing id and an unparsable one are answered before the registry is asked, so neither can
  // cause a workspace to be opened.
  if (!workspace_id) co_return std::unexpected(std::string(no_workspace_text()));
  auto id = core::parse_workspace_id(*workspace_id);
  if (!id) co_return std::unexpected("invalid workspace ID: " + id.error().to_string());
  auto opening = registry_get_or_open_with(state, *id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected("workspace not found: " + id->urn());
  co_return std::move(*opened);
}

MemberRole role_for(StatementAccess access) {
  switch (access) {
    case StatementAccess::Read: return MemberRole::Reader;
    case StatementAccess::Write: return MemberRole::Writer;
    case StatementAccess::ResetMain: return MemberRole::Owner;
  }
  // Reached only by a value outside the enumerators. It falls to Owner, the role a reset of main
  // needs, so an unexpected access kind asks for more standing, not less.
  return MemberRole::Owner;
}

// The live state of a handle, read through the handle (which reloads a stale state first).
class HandleReader final : public network::ContextReader {
 public:
  explicit HandleReader(WorkspaceHandlePtr handle) : handle_(std::move(handle)) {}
  asio::awaitable<network::ContextRead> read() override {
    auto reading = handle_->handle_read_context();
    // The guard goes on the heap because the context handed out points into it and must stay valid
    // after this coroutine's frame is gone.
    auto guard = std::make_shared<workspaces::ReadContextGuard>(co_await std::move(reading));
    network::ContextRead out;
    // Taken before the guard is moved from. Moving the shared pointer leaves the guard where it
    // is, so the address stays good for as long as `owner` is held.
    out.context = &**guard;
    out.owner = std::move(guard);
    co_return out;
  }

 private:
  // Held as a member because read() is called after resolve() has returned and its own handle
  // variable is gone.
  WorkspaceHandlePtr handle_;
};

// The handle, checked for the caller's role.
asio::awaitable<std::expected<WorkspaceHandlePtr, core::SystemError>> open_for(
    const SharedNodeState& state, const std::optional<std::string>& workspace_id,
    const network::StatementCaller& caller, MemberRole role) {
  auto opening = open_named(state, workspace_id);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(read_error(std::move(handle.error())));
  // The role is checked on the opened handle, which is why opening comes first; the handle leaves
  // this function only once the check has passed.
  auto checking = workspaces::require_member_role(**handle, caller.did, role);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(read_error(std::move(checked.error())));
  co_return std::move(*handle);
}

// A fresh empty state bound to the workspace's blocks.
storage::StorageContext empty_state(const workspaces::WorkspaceHandle& handle) {
  const blockstore::BlockStore& store = handle.store();
  return storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{});
}

// One write of `statement` on a write branch of `target`, landed through the merger. The
// branch's guard removes it whenever the write does not get handed on.
asio::awaitable<Done> write_through_branch(const workspaces::WorkspaceHandle& handle,
                                           core::BranchName target,
                                           const model::SparqlStatement& statement,
                                           const std::string& message, const std::string& author) {
  auto beginning = handle.begin_branch_write("update", target);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // Without a fork point the write starts from this empty state; with one, the hydrated state
  // replaces it whole.
  storage::StorageContext state = empty_state(handle);
  if (begun->fork_point) {
    auto hydrating = handle.hydrate_state_for_write(*begun->fork_point);
    auto hydrated = co_await std::move(hydrating);
    if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
    state = std::move(*hydrated);
  }
  // Nothing in this function cancels the token, so the update runs until it succeeds or fails by
  // itself.
  const runtime::CancellationToken token;
  const sp::UpdateOptions options;  // the caller is a user: system graphs stay read-only
  auto applying = sp::apply_update_operations(statement, state, token, options);
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(core::SystemError(std::move(applied.error())));
  auto committing = storage::context_commit_authored(state, message, author);
  auto commit = co_await std::move(committing);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  // `begun` is given up only here, after the commit exists. Each earlier return still owns it, so
  // its guard runs then and removes the write branch.
  auto finalizing = handle.finalize_write(*commit, std::move(*begun), std::move(target), true);
  auto finalized = co_await std::move(finalizing);
  if (!finalized) co_return std::unexpected(std::move(finalized.error()));
  co_return Done();
}

// The branch under the very name the statement gives, from its source's head; its file is
// written before the answer, so it is there after a restart.
asio::awaitable<Done> create_branch(const workspaces::WorkspaceHandle& handle,
                                    const model::CreateBranchOperation& create) {
  auto name = core::branch_name_from_text(create.name);
  if (!name) co_return std::unexpected(read_error("invalid branch name: " + name.error().to_string()));
  std::optional<core::BranchName> source;
  if (create.from) {
    auto named = core::branch_name_from_text(*create.from);
    if (!named) co_return std::unexpected(read_error("invalid branch name: " + named.error().to_string()));
    source = std::move(*named);
  }
  // Declared outside the locked block so the result outlives the lock; the placeholder error is
  // overwritten inside it.
  branch::BranchResult<branch::BranchId> created = std::unexpected(read_error("not created"));
  branch::PendingBatch batch;
  {
    auto guard = co_await handle.branch_manager().lock.lock();
    created = handle.branch_manager().registry.branch_create_from(*name, source);
    // Taken under the same lock as the create, so the new branch's pending work cannot be picked
    // up by another holder in between. The batch is then flushed with the lock released, so other
    // registry users do not wait for it.
    batch = handle.branch_manager().registry.branch_take_pending();
  }
  co_await branch::branch_flush_pending(std::move(batch));
  // Looked at only after the flush: the batch has already been taken out of the registry, so
  // returning earlier on a failed create would drop whatever it held.
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return Done();
}

asio::awaitable<bool> branch_exists(const workspaces::WorkspaceHandle& handle,
                                    const core::BranchName& name) {
  auto guard = co_await handle.branch_manager().lock.lock();
  co_return handle.branch_manager().registry.branch_id_of(name) != nullptr;
}

// Active branches with a head, other than main, in name order.
asio::awaitable<std::vector<core::BranchName>> branches_to_reset(const workspaces::WorkspaceHandle& handle) {
  std::vector<core::BranchName> out;
  // Held until the list is complete. The names are collected as values of their own, so the caller
  // can delete branches after the lock is released; a branch created after that is not in the
  // list.
  auto guard = co_await handle.branch_manager().lock.lock();
  for (const auto& item : handle.branch_manager().registry.branch_list()) {
    if (item.entry->state != branch::BranchState::Active || !item.entry->head) continue;
    auto name = core::branch_name_from_text(item.entry->name);
    if (!name || *name == core::default_branch_name()) continue;
    out.push_back(std::move(*name));
  }
  co_return out;
}

// Deletes one name per call and passes the rest on. With three names the calls run with `from` 0,
// 1 and 2, and the one with 3 returns at once. `from` must not start beyond the size, since only
// equality ends the recursion. Calls nest as deep as the list is long.
asio::awaitable<void> delete_branches(const workspaces::WorkspaceHandle& handle,
                                      std::vector<core::BranchName> names, std::size_t from) {
  if (from == names.size()) co_return;
  auto deleting = handle.handle_delete_branch(names[from]);
  co_await std::move(deleting);
  auto rest = delete_branches(handle, std::move(names), from + 1);
  co_await std::move(rest);
}

// The other branches go before main is cleared, and the steps are not one transaction: if the
// write to main fails, its error is returned with those branches already deleted. Main itself is
// not removed; it receives a commit that clears it.
asio::awaitable<Done> reset_main(const workspaces::WorkspaceHandle& handle, const std::string& author) {
  auto listing = branches_to_reset(handle);
  std::vector<core::BranchName> others = co_await std::move(listing);
  auto deleting = delete_branches(handle, std::move(others), 0);
  co_await std::move(deleting);
  // Parsed once, on the first reset, and then shared. The write takes it by const reference, so
  // later resets find it unchanged.
  static const model::SparqlStatement clear_all = parse_sparql::parse_sparql("CLEAR ALL").value();
  const std::string message = "DROP BRANCH \"main\"";
  auto writing = write_through_branch(handle, core::default_branch_name(), clear_all, message, author);
  co_return co_await std::move(writing);
}

asio::awaitable<Done> drop_branch(const workspaces::WorkspaceHandle& handle,
                                  const model::DropBranchOperation& drop, const std::string& author) {
  auto named = core::branch_name_from_text(drop.name);
  if (!named) co_return std::unexpected(read_error("invalid branch name: " + named.error().to_string()));
  // Main is recognised before the existence check, so SILENT plays no part in a reset.
  if (*named == core::default_branch_name()) {
    auto resetting = reset_main(handle, author);
    co_return co_await std::move(resetting);
  }
  auto checking = branch_exists(handle, *named);
  const bool exists = co_await std::move(checking);
  if (!exists) {
    std::string text = "branch \"" + named->str() + "\" does not exist";
    // SILENT forgives only a missing branch; an invalid name has already failed above.
    if (drop.silent) {
      ZINQ_DEBUG(STATEMENT_EXECUTOR_TARGET, "DROP SILENT BRANCH", field("error", text),
                 field("branch", named->str()));
      co_return Done();
    }
    co_return std::unexpected(read_error(std::move(text)));
  }
  // Removed and its file deleted before the answer, so a restart does not bring it back.
  auto deleting = handle.handle_delete_branch(std::move(*named));
  co_await std::move(deleting);
  co_return Done();
}

}  // namespace

asio::awaitable<OpenResult> registry_get_or_open_with(const SharedNodeState& state,
                                                      core::WorkspaceId id) {
  auto opening = state->registry_get_or_open(std::move(id));
  co_return co_await std::move(opening);
}

asio::awaitable<std::expected<network::ResolvedContext, network::ResolveError>>
HostStatementContext::resolve(std::optional<std::string> workspace_id,
                              network::StatementCaller caller, StatementAccess access) {
  auto opening = open_named(state_, workspace_id);
  auto handle = co_await std::move(opening);
  if (!handle) {
    co_return std::unexpected(
        network::ResolveError{std::string(network::WORKSPACE_ERROR), std::move(handle.error())});
  }
  // A refused role is reported under its own code, apart from the workspace error above, so the
  // caller can tell a denial from a workspace that did not open.
  auto checking = workspaces::require_member_role(**handle, caller.did, role_for(access));
  auto standing = co_await std::move(checking);
  if (!standing) {
    co_return std::unexpected(
        network::ResolveError{std::string(network::UNAUTHORIZED), std::move(standing.error())});
  }
  network::ResolvedContext resolved;
  resolved.reader = std::make_shared<HandleReader>(std::move(*handle));
  // Depends on the order of MemberRole's values. It follows the standing found for the caller, not
  // the access asked for, so an owner who only reads has it set as well.
  resolved.metadata_allowed = standing->role >= MemberRole::Admin;
  co_return resolved;
}

asio::awaitable<Done> HostStatementContext::execute_update(
    std::optional<std::string> workspace_id, std::optional<std::string> branch,
    const model::SparqlStatement& statement, std::string commit_message,
    network::StatementCaller caller) {
  auto opening = open_for(state_, workspace_id, caller, MemberRole::Writer);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  core::BranchName target = core::default_branch_name();
  if (branch) {
    auto named = core::branch_name_from_text(*branch);
    if (!named) co_return std::unexpected(read_error("invalid branch name: " + named.error().to_string()));
    target = std::move(*named);
  }
  // The message and author are passed by reference. They are parameters held in this coroutine's
  // frame, which lasts until the write has been awaited.
  auto writing = write_through_branch(**handle, std::move(target), statement, commit_message, caller.did);
  co_return co_await std::move(writing);
}

asio::awaitable<Done> HostStatementContext::execute_branch_statement(
    std::optional<std::string> workspace_id, const model::SparqlStatement& statement,
    network::StatementCaller caller) {
  const auto* operation = std::get_if<model::BranchOperation>(&statement.body);
  if (operation == nullptr) co_return std::unexpected(read_error("expected branch management operation"));
  // Creating or dropping an ordinary branch needs Writer; dropping main needs Owner, because
  // drop_branch turns it into a reset. The name is parsed the same way in both places so that they
  // agree on what main is. An unparsable name keeps Writer here and is refused later by
  // drop_branch.
  MemberRole role = MemberRole::Writer;
  if (const auto* drop = std::get_if<model::DropBranchOperation>(operation)) {
    auto named = core::branch_name_from_text(drop->name);
    if (named && *named == core::default_branch_name()) role = MemberRole::Owner;
  }
  auto opening = open_for(state_, workspace_id, caller, role);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (const auto* create = std::get_if<model::CreateBranchOperation>(operation)) {
    auto creating = create_branch(**handle, *create);
    co_return co_await std::move(creating);
  }
  // What is not a create must be a drop: std::get throws for any other alternative, so a new kind
  // of branch operation needs its own case before this line.
  auto dropping = drop_branch(**handle, std::get<model::DropBranchOperation>(*operation), caller.did);
  co_return co_await std::move(dropping);
}

}  // namespace zinq::host
