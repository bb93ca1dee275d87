// BranchManager: the in-memory registry of one workspace's branches, indexed by id and by
// name. It is the only place where entries are created, changed and removed, and it never
// touches the disk: every change queues a snapshot (a removal queues the removed entry), and
// the owner takes the queue with branch_take_pending and writes it with branch_flush_pending
// (persist.hpp) after releasing its lock.
//
// Not thread-safe: the workspace handle keeps the registry behind its branch-manager lock and
// runs every operation under it. No operation waits for anything, so the compare-and-swap of a
// head is atomic under that lock. Every failure leaves the registry unchanged.
//
// Failures about existence, heads and files are Storage errors (Read or Write, texts below);
// failures about identity or lifecycle are BranchError values.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zinq/blockstore/block_store.hpp>
#include <zinq/branch/branch_entry.hpp>
#include <zinq/branch/pending_batch.hpp>
#include <zinq/core/system_error.hpp>
#include <zinq/core/workspace_id.hpp>

namespace zinq::branch {

template <class T>
using BranchResult = std::expected<T, core::SystemError>;

// A registered branch as branch_list hands it out; valid while the registry is unchanged.
struct BranchListItem {
  const BranchId* id;
  const BranchEntry* entry;
};

// What branch_fork made: the new branch and the head it starts from.
struct ForkedBranch {
  BranchId id;
  BranchName name;
  Cid head;
};

// Whether a write branch gets a file. A write whose caller waits for its landing needs none:
// a crash before the landing leaves the write unreported, and a branch that was never on disk
// leaves nothing behind for a reopening or for a reader of the directory. Such a branch lives
// in the registry alone; its changes and its removal queue nothing.
enum class BranchFile : std::uint8_t { Written, Unwritten };

// The branch one write works on; `head` is absent for the first write of a headless "main".
struct WriteBranch {
  BranchName name;
  std::optional<Cid> head;
};

class BranchManager {
 public:
  // An empty registry; branch_manager_open (open.hpp) is the usual way to get one.
  BranchManager(core::WorkspaceId workspace, std::optional<std::filesystem::path> branches_dir,
                blockstore::BlockStore storage);

  BranchManager(BranchManager&&) noexcept = default;
  BranchManager& operator=(BranchManager&&) noexcept = default;
  BranchManager(const BranchManager&) = delete;
  BranchManager& operator=(const BranchManager&) = delete;

  [[nodiscard]] const core::WorkspaceId& workspace() const { return workspace_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& branches_dir() const {
    return branches_dir_;
  }
  [[nodiscard]] const blockstore::BlockStore& storage() const { return storage_; }

  // Lookups ----------------------------------------------------------------------------------

  // The entry named by id or name; null when unknown, and for a Deleted entry.
  [[nodiscard]] const BranchEntry* lookup_branch_by_ref(const BranchRef& ref) const;
  [[nodiscard]] const BranchId* branch_id_of(const BranchName& name) const;
  // The head of the named entry, whatever its state; absent when the name, the entry or the
  // head is missing or the head text does not parse.
  [[nodiscard]] std::optional<Cid> branch_head(const BranchName& name) const;
  [[nodiscard]] std::optional<Cid> branch_head_cid(const BranchName& name) const {
    return branch_head(name);
  }
  // Every (id, entry), sorted by the entry's stored name text, byte by byte.
  [[nodiscard]] std::vector<BranchListItem> branch_list() const;
  // Whether the name index holds `name` (what generate_branch_name avoids).
  [[nodiscard]] bool name_registered(const BranchName& name) const {
    return names_.contains(name);
  }
  [[nodiscard]] std::size_t entry_count() const { return entries_.size(); }

  // Creation ---------------------------------------------------------------------------------

  // A new Active entry under a fresh id; the name then leads to it even if it led elsewhere.
  BranchId branch_create(const BranchName& name, std::optional<std::string> parent,
                         std::optional<Cid> head);
  // Fails with "branch \"{}\" already exists" (Write) or "source branch \"{}\" does not exist
  // or has no head" (Read); the source defaults to "main".
  [[nodiscard]] BranchResult<BranchId> branch_create_from(const BranchName& name,
                                                          const std::optional<BranchName>& source);
  // A branch under a generated "<prefix>/..." name from the source's head ("main" by default).
  [[nodiscard]] BranchResult<ForkedBranch> branch_fork(const std::optional<BranchName>& source,
                                                       std::string_view prefix);
  // branch_fork from `target`; a headless "main" gets a branch without parent or head instead.
  // Else "target branch \"{}\" does not exist or has no head" (Read).
  [[nodiscard]] BranchResult<WriteBranch> branch_fork_for_write(
      const BranchName& target, std::string_view prefix, BranchFile file = BranchFile::Written);
  // Gives "main" its first head; "main branch already exists" (Write) when it has one.
  [[nodiscard]] BranchResult<void> branch_bootstrap_main(const Cid& head);

  // Changes ----------------------------------------------------------------------------------

  // Moves the head when it equals `expected` (both absent counts as equal). Errors:
  // "branch \"{}\" does not exist", "branch \"{}\" entry missing" (Read), and
  // "branch \"{}\" HEAD conflict: expected {}, found {}" (Write) with heads as None or
  // Some(Cid(...)). The state is not looked at.
  [[nodiscard]] BranchResult<void> branch_compare_and_swap_head(const BranchName& name,
                                                                const std::optional<Cid>& expected,
                                                                const Cid& next);
  [[nodiscard]] BranchResult<void> branch_advance_head(const BranchName& name,
                                                       const Cid& expected, const Cid& next);
  // Active -> Sealed; NotFound for an unknown name, InvalidTransition from any other state.
  [[nodiscard]] BranchResult<void> branch_seal(const BranchName& name);
  // Any state -> Merged; NotFound for an unknown name.
  [[nodiscard]] BranchResult<void> branch_mark_merged(const BranchName& name);
  // Drops the name and its entry; the file goes at the next flush. "branch \"{}\" does not
  // exist" (Read) for an unknown name. Refusing "main" is the caller's task.
  [[nodiscard]] BranchResult<void> branch_remove(const BranchName& name);

  // Persistence queue ------------------------------------------------------------------------

  // Queues a snapshot of the id's entry, if there is one and it has a file.
  void branch_queue_persist(const BranchId& id);
  // Moves both queues out (leaving them empty) with a copy of the directory and the batch's
  // place in this registry's flush order.
  [[nodiscard]] PendingBatch branch_take_pending();

  // For the opening from a directory: registers an entry read from a file under its parsed id
  // and name, replacing earlier mappings of either.
  void insert_loaded(BranchId id, const BranchName& name, BranchEntry entry);

 private:
  // The entry behind a name, or null.
  BranchEntry* entry_of(const BranchName& name);

  core::WorkspaceId workspace_;
  std::unordered_map<BranchId, BranchEntry> entries_;
  std::unordered_map<BranchName, BranchId> names_;
  std::vector<BranchEntry> pending_persist_;
  std::vector<BranchEntry> pending_removal_;
  std::unordered_set<BranchId> unwritten_;  // entries made with BranchFile::Unwritten
  std::optional<std::filesystem::path> branches_dir_;
  blockstore::BlockStore storage_;
  std::shared_ptr<FlushOrder> flush_order_;
};

}  // namespace zinq::branch
