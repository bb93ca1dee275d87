/*
 * Answers list, get, create, delete and merge requests on the branches of one workspace.
 * execute_branch_request opens the workspace, checks the caller's standing against what access_of
 * demands, and hands the operation to a BranchRequest that lives for that one call. The branch
 * registry is shared, so it is read and changed under the branch manager's lock, and what outlives
 * the lock is copied out first. Slow work, such as flushing branch files or the merge itself, runs
 * after the lock is released.
 */
#include "zinq/host/branch_executor.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <zinq/blockstore/cid.hpp>
#include <zinq/branch/branch_entry.hpp>
#include <zinq/branch/branch_listing.hpp>
#include <zinq/branch/persist.hpp>
#include <zinq/core/branch_id.hpp>
#include <zinq/core/name.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/api_merge.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::branch_mgmt_error_response;
using network::branch_mgmt_ok_response;
using protocol::BranchMgmtOperation;
using protocol::BranchMgmtPayload;
using protocol::BranchMgmtResponse;
using telemetry::field;
using workspaces::MemberRole;
using Op = BranchMgmtOperation;

// A merge is an ordinary client request: no priority over the node's other writes.
constexpr std::uint64_t kMergePriority = 0;

// The id's urn or the name.
std::string ref_text(const core::BranchRef& ref) {
  // A reference holds either an id or a name, and refusals quote whichever form the client sent.
  return std::visit(
      [](const auto& r) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, core::BranchId>) {
          return r.urn();
        } else {
          return r.str();
        }
      },
      ref);
}

// The entry's parent when it is a branch id; any other text (a commit id, a name) is none.
std::optional<core::BranchId> parent_id_of(const branch::BranchEntry& entry) {
  if (!entry.parent) return std::nullopt;
  auto id = core::parse_branch_id(*entry.parent);
  if (!id) return std::nullopt;
  return std::move(*id);
}

// What one request is allowed with its standing, and the word its refusals use.
struct Access {
  MemberRole role;
  std::string_view what;
};

// Maps each operation to the role it needs. Reading branches takes a Reader and changing them a
// Writer.
Access access_of(const BranchMgmtOperation& operation) {
  return std::visit(
      [](const auto& op) -> Access {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::List>) return {MemberRole::Reader, "branch list"};
        if constexpr (std::is_same_v<T, Op::Get>) return {MemberRole::Reader, "branch get"};
        if constexpr (std::is_same_v<T, Op::Create>) return {MemberRole::Writer, "branch create"};
        if constexpr (std::is_same_v<T, Op::Delete>) return {MemberRole::Writer, "branch delete"};
        // Reached for a merge, and for any alternative added later without a line of its own
        // above. Such an addition would be held to Writer and be called a merge in refusals.
        return {MemberRole::Writer, "branch merge"};
      },
      operation.value);
}

const core::WorkspaceId& workspace_of(const BranchMgmtOperation& operation) {
  // The reference points into the operation passed in, so that operation must stay alive and in
  // place while the id is used.
  return std::visit([](const auto& op) -> const core::WorkspaceId& { return op.workspace_id; },
                    operation.value);
}

// One request against the workspace it names, the handle in hand.
class BranchRequest {
 public:
  // The version is the request's own and goes back in each answer this object builds.
  BranchRequest(WorkspaceHandlePtr handle, std::uint32_t version)
      : handle_(std::move(handle)), version_(version) {}

  asio::awaitable<BranchMgmtResponse> list() const {
    std::vector<branch::BranchListEntry> rows;
    {
      // The rows are gathered under the lock and turned into protocol entries after it is
      // released, so the conversion does not hold up other users of the registry.
      auto guard = co_await locked().lock.lock();
      rows = branch::branch_list_entries(locked().registry);
    }
    std::vector<protocol::BranchListEntry> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
      out.push_back({std::move(row.id), std::move(row.name), std::move(row.head), std::move(row.state),
                     std::move(row.created_at), std::move(row.parent)});
    }
    co_return ok(BranchMgmtPayload{BranchMgmtPayload::BranchList{std::move(out)}});
  }

  asio::awaitable<BranchMgmtResponse> get(const core::BranchRef& ref) const {
    std::optional<protocol::BranchDetail> detail;
    {
      auto guard = co_await locked().lock.lock();
      const branch::BranchEntry* entry = locked().registry.lookup_branch_by_ref(ref);
      // The entry belongs to the registry and may change once the lock is gone, so its details are
      // copied while the guard is held.
      if (entry != nullptr) detail = detail_of(*entry);
    }
    // Empty both when the look-up found no entry and when detail_of could not parse the entry's id
    // or name.
    if (!detail) co_return error("NOT_FOUND", "branch not found: " + ref_text(ref));
    co_return ok(BranchMgmtPayload{BranchMgmtPayload::Detail{std::move(*detail)}});
  }

  asio::awaitable<BranchMgmtResponse> create(const std::optional<core::BranchName>& name,
                                             const std::optional<core::BranchRef>& parent) const {
    // Without a parent in the request, the new branch comes off the default branch.
    const core::BranchRef parent_ref = parent ? *parent : core::BranchRef(core::default_branch_name());
    std::optional<BranchMgmtResponse> answer;
    branch::PendingBatch batch;
    {
      auto guard = co_await locked().lock.lock();
      answer = create_locked(locked().registry, name, parent_ref);
      // Taken under the same lock as the change, so the batch includes what create_locked has just
      // queued. The flush then runs without the lock. A refusal takes the same path and flushes
      // whatever was pending.
      batch = locked().registry.branch_take_pending();
    }
    // The new branch's file is on disk before the answer goes out.
    co_await branch::branch_flush_pending(std::move(batch));
    co_return std::move(*answer);
  }

  asio::awaitable<BranchMgmtResponse> remove(const core::BranchName& name) const {
    // Compared by name before the lock is taken, since the answer does not depend on the registry.
    if (name == core::default_branch_name()) co_return error("BAD_REQUEST", "cannot delete the main branch");
    branch::BranchResult<void> removed;
    branch::PendingBatch batch;
    {
      auto guard = co_await locked().lock.lock();
      removed = locked().registry.branch_remove(name);
      // Taken whether or not the removal worked. The error is looked at only after the flush
      // below.
      batch = locked().registry.branch_take_pending();
    }
    // The branch's file is gone before the answer goes out.
    co_await branch::branch_flush_pending(std::move(batch));
    if (!removed) co_return error("INTERNAL", "delete failed: " + removed.error().to_string());
    co_return ok(BranchMgmtPayload{protocol::branch_payload::Ack{}});
  }

  asio::awaitable<BranchMgmtResponse> merge(const core::BranchRef& source_ref,
                                            const std::optional<core::BranchRef>& target_ref) const {
    ZINQ_INFO(kBranchExecutorTarget, "", field("task.phase", std::string_view("resolving_branches")));
    std::optional<BranchMgmtResponse> refused;
    std::optional<core::BranchName> source;
    std::optional<core::BranchName> target;
    {
      // Both references become names under one hold of the lock, so they are resolved against the
      // same registry state. Names rather than entry pointers leave this block, because the lock
      // is released before the merge starts.
      auto guard = co_await locked().lock.lock();
      refused = resolve_merge_locked(locked().registry, source_ref, target_ref, source, target);
    }
    // Past this point both names are set, which the dereferences in the merge call rely on.
    if (refused) co_return std::move(*refused);
    ZINQ_INFO(kBranchExecutorTarget, "", field("task.phase", std::string_view("merging")));
    auto merged = co_await workspaces::api_merge(*handle_, std::move(*source), std::move(*target), kMergePriority);
    if (!merged) co_return error("MERGE_FAILED", merged.error().to_string());
    // The merge yields one commit, which fills both fields of the answer.
    const std::string head = blockstore::cid_hex(*merged);
    co_return ok(BranchMgmtPayload{BranchMgmtPayload::Merged{protocol::BranchMerged{head, head}}});
  }

 private:
  // The manager pairs the registry with its lock. Take the lock before touching the registry. The
  // methods ending in _locked expect the caller to hold it and do not take it themselves.
  branch::LockedBranchManager& locked() const { return handle_->branch_manager(); }

  BranchMgmtResponse ok(BranchMgmtPayload payload) const {
    return branch_mgmt_ok_response(std::move(payload), version_);
  }
  BranchMgmtResponse error(std::string code, std::string message) const {
    return branch_mgmt_error_response(version_, std::move(code), std::move(message));
  }

  static std::optional<protocol::BranchDetail> detail_of(const branch::BranchEntry& entry) {
    // Ids and names are checked as the branch manager loads or creates entries.
    auto id = core::parse_branch_id(entry.id);
    auto name = core::branch_name_from_text(entry.name);
    // An entry whose id or name does not parse gives no detail at all, rather than one with gaps.
    if (!id || !name) return std::nullopt;
    return protocol::BranchDetail{std::move(*id),   std::move(*name),
                                  entry.head,       parent_id_of(entry),
                                  std::string(branch::branch_state_name(entry.state)),
                                  entry.created_at, entry.updated_at};
  }

  // Registers the new branch and builds the full answer, refusals included, while the caller holds
  // the lock. There are two ways in: without a name the registry forks the parent under a
  // generated name, and with one the branch is created at the parent's head under exactly that
  // name.
  BranchMgmtResponse create_locked(branch::BranchManager& registry, const std::optional<core::BranchName>& name,
                                   const core::BranchRef& parent_ref) const {
    // This pointer leads into the registry. It is read before the branch is added and not
    // afterwards, because adding an entry may move or alter the others.
    const branch::BranchEntry* parent = registry.lookup_branch_by_ref(parent_ref);
    if (parent == nullptr) return error("NOT_FOUND", "parent branch not found: " + ref_text(parent_ref));
    auto parent_name = core::branch_name_from_text(parent->name);
    if (!parent_name) return error("INTERNAL", "invalid parent branch name: " + parent_name.error().to_string());

    // A starting value only: both arms below replace it or return.
    core::BranchName created_name = core::default_branch_name();
    if (!name) {
      auto forked = registry.branch_fork(*parent_name, kCreatedBranchPrefix);
      if (!forked) return error("INTERNAL", "failed to create branch: " + forked.error().to_string());
      created_name = std::move(forked->name);
    } else {
      // The parent entry itself gives the head and the id, also when it was named by id and
      // its name has since come to lead to another entry.
      const std::optional<blockstore::Cid> head = branch::head_cid(*parent);
      const core::BranchId* by_name = registry.branch_id_of(*parent_name);
      // Three sources in order of preference: the id the request itself named, the id registered
      // under the parent's name, and the id text in the entry. A request naming parent "dev"
      // therefore records the id that "dev" leads to now, and the entry's own text only when no id
      // is registered for it.
      std::string parent_urn = parent->id;
      if (const auto* id = std::get_if<core::BranchId>(&parent_ref)) {
        parent_urn = id->urn();
      } else if (by_name != nullptr) {
        parent_urn = by_name->urn();
      }
      // Must stay ahead of branch_create, which needs a free name and a head to dereference.
      if (registry.name_registered(*name) || !head) {
        return error("CONFLICT", "branch already exists: " + name->str());
      }
      (void)registry.branch_create(*name, std::move(parent_urn), *head);
      created_name = *name;
    }

    // Looked up afresh, so the answer reports the head and parent as registered and not as
    // requested.
    const core::BranchId* id = registry.branch_id_of(created_name);
    const branch::BranchEntry* entry = registry.lookup_branch_by_ref(core::BranchRef(created_name));
    if (id == nullptr || entry == nullptr) {
      return error("INTERNAL", "failed to create branch: " + created_name.str() + " is not registered");
    }
    return ok(BranchMgmtPayload{BranchMgmtPayload::Created{
        protocol::CreateBranchResponse{*id, created_name, entry->head, parent_id_of(*entry)}}});
  }

  // Sets `source` and `target`, or answers the refusal.
  std::optional<BranchMgmtResponse> resolve_merge_locked(const branch::BranchManager& registry,
                                                         const core::BranchRef& source_ref,
                                                         const std::optional<core::BranchRef>& target_ref,
                                                         std::optional<core::BranchName>& source,
                                                         std::optional<core::BranchName>& target) const {
    // The source comes first because it may have to supply the target: with no target in the
    // request, the merge goes into the branch recorded as the source's parent.
    const branch::BranchEntry* source_entry = registry.lookup_branch_by_ref(source_ref);
    if (source_entry == nullptr) return error("NOT_FOUND", "source branch not found: " + ref_text(source_ref));
    auto source_name = core::branch_name_from_text(source_entry->name);
    if (!source_name) return error("INTERNAL", "invalid source branch name: " + source_name.error().to_string());

    const branch::BranchEntry* target_entry = nullptr;
    if (target_ref) {
      target_entry = registry.lookup_branch_by_ref(*target_ref);
      if (target_entry == nullptr) return error("NOT_FOUND", "target branch not found");
    } else {
      if (!source_entry->parent) {
        return error("BAD_REQUEST", "missing merge target: source branch has no parent; provide target explicitly");
      }
      const std::string& parent_text = *source_entry->parent;
      // The parent is kept as text and may be an id or a name, so it is parsed as a general
      // reference. parent_id_of is stricter and takes ids only.
      auto parent_ref = core::parse_branch_ref(parent_text);
      if (!parent_ref) {
        return error("BAD_REQUEST", "invalid parent reference in branch: " + parent_ref.error().to_string());
      }
      target_entry = registry.lookup_branch_by_ref(*parent_ref);
      if (target_entry == nullptr) return error("NOT_FOUND", "parent branch not found: " + parent_text);
    }
    auto target_name = core::branch_name_from_text(target_entry->name);
    if (!target_name) return error("INTERNAL", "invalid target branch name: " + target_name.error().to_string());
    // Both outputs are written together at the very end, so a refusal leaves them empty.
    source = std::move(*source_name);
    target = std::move(*target_name);
    return std::nullopt;
  }

  WorkspaceHandlePtr handle_;
  std::uint32_t version_;
};

}  // namespace

HostBranchExecutor::HostBranchExecutor(SharedNodeState state) : state_(std::move(state)) {}

asio::awaitable<BranchMgmtResponse> HostBranchExecutor::execute(protocol::BranchMgmtRequest request,
                                                                network::RequestCaller caller) {
  // Only the caller's identity goes further; the rest of the caller record is not used for branch
  // requests.
  co_return co_await execute_branch_request(std::move(request), std::move(caller.did));
}

asio::awaitable<BranchMgmtResponse> HostBranchExecutor::execute_branch_request(
    protocol::BranchMgmtRequest request, std::optional<std::string> caller_did) {
  // Read before the request is taken apart, since refusals need it too.
  const std::uint32_t version = request.version;
  // Kept as a const local for the whole call: workspace_id refers into it, and so do the arguments
  // later passed to BranchRequest.
  const BranchMgmtOperation operation = std::move(request.operation);
  // The token is dropped at once. The checks below go by caller_did alone.
  request.session_token.reset();
  const core::WorkspaceId& workspace_id = workspace_of(operation);

  auto opened = co_await state_->registry_get_or_open(workspace_id);
  if (!opened) co_return branch_mgmt_error_response(version, "NOT_FOUND", "workspace not found");
  WorkspaceHandlePtr handle = std::move(*opened);

  const Access access = access_of(operation);
  if (!caller_did) {
    co_return branch_mgmt_error_response(version, "UNAUTHORIZED",
                                         std::string(access.what) + " requires an authenticated caller");
  }
  // Read from the host's own workspace, not from the one the request names.
  const auto metadata = co_await workspaces::list_workspace_metadata(*state_->host_workspace());
  // A caller that the metadata names as owner passes without a membership look-up. Anyone else
  // needs a membership of at least the role from access_of.
  if (!detail::named_owner(metadata, workspace_id, *caller_did)) {
    auto standing = co_await workspaces::require_member_role(*handle, *caller_did, access.role);
    if (!standing) co_return branch_mgmt_error_response(version, "UNAUTHORIZED", std::move(standing.error()));
  }

  // Lives in this frame until the chosen method has been awaited, which its coroutines need
  // because they use the object's members after suspending.
  const BranchRequest run(std::move(handle), version);
  if (const auto* get = std::get_if<Op::Get>(&operation.value)) co_return co_await run.get(get->branch_ref);
  if (const auto* create = std::get_if<Op::Create>(&operation.value)) {
    co_return co_await run.create(create->name, create->parent);
  }
  if (const auto* del = std::get_if<Op::Delete>(&operation.value)) co_return co_await run.remove(del->name);
  if (const auto* merge = std::get_if<Op::Merge>(&operation.value)) {
    co_return co_await run.merge(merge->source_ref, merge->target);
  }
  // What is left is a list request. A new operation needs its own branch above, or it would be
  // answered with a list.
  co_return co_await run.list();
}

}  // namespace zinq::host
