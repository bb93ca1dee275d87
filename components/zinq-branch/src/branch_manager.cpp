/*
 * Keeps a workspace's branches in two maps, name to id and id to entry, and changes them without
 * touching the disk. Changes to a branch with a file queue a snapshot or a removal, and
 * branch_take_pending hands both queues on as one numbered batch. Ids in unwritten_ mark branches
 * kept without a file, which that queueing skips. Nothing here locks, so the caller holds the
 * registry's lock across a check and the change that rests on it.
 */
#include <zinq/branch/branch_manager.hpp>

#include <algorithm>

#include <zinq/branch/branch_names.hpp>
#include <zinq/core/error/storage_error.hpp>

namespace zinq::branch {
namespace {

std::string quoted_branch(const BranchName& name) { return "\"" + name.str() + "\""; }

core::SystemError does_not_exist(const BranchName& name) {
  return core::StorageError::Read{"branch " + quoted_branch(name) + " does not exist"};
}

core::SystemError source_missing(const BranchName& name) {
  return core::StorageError::Read{"source branch " + quoted_branch(name) +
                                  " does not exist or has no head"};
}

}  // namespace

BranchManager::BranchManager(core::WorkspaceId workspace,
                             std::optional<std::filesystem::path> branches_dir,
                             blockstore::BlockStore storage)
    : workspace_(std::move(workspace)),
      branches_dir_(std::move(branches_dir)),
      storage_(std::move(storage)),
      flush_order_(std::make_shared<FlushOrder>()) {}

// A Deleted entry counts as missing here, while branch_head and branch_list do not look at the
// state. The result points into entries_, so it must not be used once the entry is removed.
const BranchEntry* BranchManager::lookup_branch_by_ref(const BranchRef& ref) const {
  const BranchId* id = nullptr;
  if (const auto* name = std::get_if<BranchName>(&ref)) {
    id = branch_id_of(*name);
    if (id == nullptr) return nullptr;
  } else {
    id = &std::get<BranchId>(ref);
  }
  auto it = entries_.find(*id);
  if (it == entries_.end() || it->second.state == BranchState::Deleted) return nullptr;
  return &it->second;
}

const BranchId* BranchManager::branch_id_of(const BranchName& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

// Nothing stands for an unknown name, an entry without a head and a head text that does not decode
// alike, which is why the callers' errors say "does not exist or has no head".
std::optional<Cid> BranchManager::branch_head(const BranchName& name) const {
  const BranchId* id = branch_id_of(name);
  if (id == nullptr) return std::nullopt;
  auto it = entries_.find(*id);
  if (it == entries_.end()) return std::nullopt;
  return head_cid(it->second);
}

std::vector<BranchListItem> BranchManager::branch_list() const {
  std::vector<BranchListItem> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back({&id, &entry});
  // Names compare byte by byte, so "a-10" comes before "a-2".
  std::sort(out.begin(), out.end(), [](const BranchListItem& a, const BranchListItem& b) {
    return a.entry->name < b.entry->name;
  });
  return out;
}

BranchEntry* BranchManager::entry_of(const BranchName& name) {
  auto id = names_.find(name);
  if (id == names_.end()) return nullptr;
  auto it = entries_.find(id->second);
  return it == entries_.end() ? nullptr : &it->second;
}

// Does not check for a clash: an existing name would be pointed at the new id, so callers make
// sure first that it is free. The entry must be in entries_ before branch_queue_persist, which
// looks it up there and queues nothing when it is absent.
BranchId BranchManager::branch_create(const BranchName& name, std::optional<std::string> parent,
                                      std::optional<Cid> head) {
  BranchId id = new_branch_id();
  std::optional<std::string> head_hex;
  if (head) head_hex = head_text(*head);
  BranchEntry entry = new_branch_entry(id.urn(), name.str(), std::move(head_hex), std::move(parent));
  names_.insert_or_assign(name, id);
  entries_.insert_or_assign(id, std::move(entry));
  branch_queue_persist(id);
  return id;
}

BranchResult<BranchId> BranchManager::branch_create_from(const BranchName& name,
                                                         const std::optional<BranchName>& source) {
  if (names_.contains(name)) {
    return std::unexpected(
        core::StorageError::Write{"branch " + quoted_branch(name) + " already exists"});
  }
  const BranchName from = source.value_or(core::default_branch_name());
  auto head = branch_head(from);
  if (!head) return std::unexpected(source_missing(from));
  // The parent is kept as the id's text, not as a name, so a later branch that reuses the source's
  // name is not taken for the parent.
  std::optional<std::string> parent;
  if (const BranchId* pid = branch_id_of(from)) parent = pid->urn();
  return branch_create(name, std::move(parent), head);
}

BranchResult<ForkedBranch> BranchManager::branch_fork(const std::optional<BranchName>& source,
                                                      std::string_view prefix) {
  const BranchName from = source.value_or(core::default_branch_name());
  auto head = branch_head(from);
  if (!head) return std::unexpected(source_missing(from));
  std::optional<std::string> parent;
  if (const BranchId* pid = branch_id_of(from)) parent = pid->urn();
  BranchName name = generate_branch_name(*this, prefix);
  BranchId id = branch_create(name, std::move(parent), head);
  return ForkedBranch{std::move(id), std::move(name), *head};
}

// A target with a head is forked, and that head is returned as the base. The default branch
// without a head gives a write branch with neither parent nor base, so a first write can start
// before any commit exists. Another target without a head is an error.
BranchResult<WriteBranch> BranchManager::branch_fork_for_write(const BranchName& target,
                                                               std::string_view prefix,
                                                               BranchFile file) {
  // The snapshot the creation queued is taken back at once: nothing can have flushed it yet.
  auto unwritten = [&](const BranchId& id) {
    if (file != BranchFile::Unwritten) return;
    // From here on branch_queue_persist ignores this id, so later head moves, sealing and merging
    // queue no snapshot either.
    unwritten_.insert(id);
    std::erase_if(pending_persist_, [&](const BranchEntry& entry) { return entry.id == id.urn(); });
  };
  if (branch_head(target)) {
    auto forked = branch_fork(target, prefix);
    if (!forked) return std::unexpected(forked.error());
    unwritten(forked->id);
    return WriteBranch{std::move(forked->name), forked->head};
  }
  if (target == core::default_branch_name()) {
    BranchName name = generate_branch_name(*this, prefix);
    unwritten(branch_create(name, std::nullopt, std::nullopt));
    return WriteBranch{std::move(name), std::nullopt};
  }
  return std::unexpected(core::StorageError::Read{
      "target branch " + quoted_branch(target) + " does not exist or has no head"});
}

BranchResult<void> BranchManager::branch_bootstrap_main(const Cid& head) {
  const BranchName main = core::default_branch_name();
  if (branch_head(main)) {
    return std::unexpected(core::StorageError::Write{"main branch already exists"});
  }
  auto id = names_.find(main);
  if (id == names_.end()) {
    branch_create(main, std::nullopt, head);
    return {};
  }
  auto it = entries_.find(id->second);
  if (it == entries_.end()) return {};
  // The branch exists without a readable head: filling it in place keeps its id, so entries that
  // name it as parent still match.
  it->second.head = head_text(head);
  it->second.updated_at = entry_time_now();
  branch_queue_persist(id->second);
  return {};
}

// The head moves only if it equals `expected`; with expected A and current B, the call reports a
// conflict and changes nothing. An empty `expected` matches a branch that has no head yet, which
// allows its first commit.
BranchResult<void> BranchManager::branch_compare_and_swap_head(const BranchName& name,
                                                               const std::optional<Cid>& expected,
                                                               const Cid& next) {
  auto id = names_.find(name);
  if (id == names_.end()) return std::unexpected(does_not_exist(name));
  auto it = entries_.find(id->second);
  if (it == entries_.end()) {
    return std::unexpected(
        core::StorageError::Read{"branch " + quoted_branch(name) + " entry missing"});
  }
  const std::optional<Cid> current = head_cid(it->second);
  if (current != expected) {
    return std::unexpected(core::StorageError::Write{"branch " + quoted_branch(name) +
                                                     " HEAD conflict: expected " +
                                                     head_debug(expected) + ", found " +
                                                     head_debug(current)});
  }
  it->second.head = head_text(next);
  it->second.updated_at = entry_time_now();
  branch_queue_persist(id->second);
  return {};
}

BranchResult<void> BranchManager::branch_advance_head(const BranchName& name, const Cid& expected,
                                                      const Cid& next) {
  // `expected` becomes a filled optional here, so a branch without a head is a conflict.
  return branch_compare_and_swap_head(name, expected, next);
}

BranchResult<void> BranchManager::branch_seal(const BranchName& name) {
  auto id = names_.find(name);
  if (id == names_.end()) return std::unexpected(BranchError::NotFound{name.str()});
  auto it = entries_.find(id->second);
  if (it == entries_.end()) return {};
  // Only an Active branch can be sealed; a second call gets InvalidTransition and queues nothing.
  if (auto sealed = seal_branch_entry(it->second); !sealed) {
    return std::unexpected(sealed.error());
  }
  branch_queue_persist(id->second);
  return {};
}

BranchResult<void> BranchManager::branch_mark_merged(const BranchName& name) {
  auto id = names_.find(name);
  if (id == names_.end()) return std::unexpected(BranchError::NotFound{name.str()});
  auto it = entries_.find(id->second);
  if (it == entries_.end()) return {};
  it->second.state = BranchState::Merged;
  it->second.updated_at = entry_time_now();
  branch_queue_persist(id->second);
  return {};
}

BranchResult<void> BranchManager::branch_remove(const BranchName& name) {
  auto id = names_.find(name);
  if (id == names_.end()) return std::unexpected(does_not_exist(name));
  // The mark goes with the name, entry or not, so that no later branch of that id is taken
  // for one without a file.
  const bool has_file = unwritten_.erase(id->second) == 0;
  auto it = entries_.find(id->second);
  if (it != entries_.end()) {
    // A branch without a file has none to remove.
    if (has_file) pending_removal_.push_back(std::move(it->second));
    entries_.erase(it);
  }
  // Erased last, because `id` supplies the key for the steps above. Snapshots still queued for the
  // branch may stay: the flush writes entries first and deletes removed files afterwards.
  names_.erase(id);
  return {};
}

// Copies the entry as it is now, so call it after the change. Two changes before a flush queue two
// snapshots, and the later one is written last.
void BranchManager::branch_queue_persist(const BranchId& id) {
  if (unwritten_.contains(id)) return;
  auto it = entries_.find(id);
  if (it != entries_.end()) pending_persist_.push_back(it->second);
}

PendingBatch BranchManager::branch_take_pending() {
  PendingBatch batch;
  batch.entries = std::exchange(pending_persist_, {});
  batch.removals = std::exchange(pending_removal_, {});
  batch.branches_dir = branches_dir_;
  // Issued under the same lock hold that empties the queues, so ticket numbers follow the order of
  // the snapshots.
  batch.ticket = FlushTicket(flush_order_, flush_order_->issue());
  return batch;
}

// Queues nothing, since the entry was just read from its file; for the same reason any unwritten
// mark on the id is dropped.
void BranchManager::insert_loaded(BranchId id, const BranchName& name, BranchEntry entry) {
  unwritten_.erase(id);
  names_.insert_or_assign(name, id);
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

}  // namespace zinq::branch
