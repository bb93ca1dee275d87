// NodeState: the node's shared runtime state, one per running node, held by every handler,
// executor and service that turns a workspace id into an open workspace. It keeps:
// - the workspace list: ids registered on this node, unique, in order of insertion;
// - the mount table: for each mounting workspace, its mounts, rebuilt as a whole from the mount
//   records of the host workspace and of the loaded wallets;
// - the workspace registry: the loaded workspaces by id;
// - the residency slot: the bouncer, installed once;
// - the host workspace's handle and the node's custodian factory, fixed before it is shared.
//
// Ownership of handles. The bouncer owns every handle it loaded; the registry keeps the host
// handle (which no bouncer loads) and only weak references to the others, so that an idle
// workspace the bouncer lets go is really let go. An entry is dropped when the bouncer's
// eviction listener names it (evict_registry_entry). A handle that is still alive somewhere is
// always handed out again rather than letting a second handle open over the same directory:
// even after registry_remove took its entry, a holder's live handle is what the next
// registry_get_or_open returns. Workspaces are opened only through the bouncer.
//
// Locks. The list, the table and the registry each sit behind an asynchronous read-write lock
// held for one in-memory step (a look-up, a copy, an insert, a removal, a replacement); no
// operation holds two, and none is held while the bouncer loads or evicts, while a graph is
// queried or while a handle is used. The residency slot is read without a lock.
//
// Every operation is safe from any thread. The building steps (node_state_new,
// state_with_workspaces, state_with_zivurerav_factory) run before the state is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/bouncer/bouncer.hpp>
#include <zinq/core/workspace_id.hpp>
#include <zinq/custodian_client/block_client.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/rwlock.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/workspace_handle.hpp>

namespace zinq::host {

using workspaces::MountType;
using workspaces::WorkspaceMount;
using WorkspaceHandlePtr = bouncer::WorkspaceHandlePtr;
using custodian_client::ZivureravFactory;

// The mounts of each mounting workspace, in the order they were listed or added.
using MountTable = std::map<core::WorkspaceId, std::vector<WorkspaceMount>>;

using OpenResult = std::expected<WorkspaceHandlePtr, bouncer::BouncerError>;

// The mounts recorded for `id`, copied and stably sorted by mount_order (ascending); an id
// without an entry gives an empty list.
[[nodiscard]] std::vector<WorkspaceMount> mounts_sorted_for(const MountTable& table,
                                                            const core::WorkspaceId& id);
// Appends the mount to the id's list, creating the list when the id has none.
void mount_table_add(MountTable& table, const core::WorkspaceId& id, WorkspaceMount mount);

// A read guard of the mount table: the table may be read through it until it is dropped.
class MountTableReadGuard {
 public:
  MountTableReadGuard(runtime::RwLockGuard guard, const MountTable& table)
      : guard_(std::move(guard)), table_(&table) {}
  [[nodiscard]] const MountTable& operator*() const { return *table_; }
  [[nodiscard]] const MountTable* operator->() const { return table_; }

 private:
  runtime::RwLockGuard guard_;
  const MountTable* table_;
};

class NodeState : public std::enable_shared_from_this<NodeState> {
 public:
  // Use node_state_new.
  explicit NodeState(WorkspaceHandlePtr host_handle);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // ---- constant after construction (or after the building steps)

  [[nodiscard]] const WorkspaceHandlePtr& host_workspace() const { return host_workspace_; }
  [[nodiscard]] const core::WorkspaceId& host_workspace_id() const {
    return host_workspace_->workspace_id();
  }
  // The node's factory of per-workspace block stores over its custody transport; none on a
  // node without a custodian.
  [[nodiscard]] const std::optional<ZivureravFactory>& zivurerav_factory() const {
    return zivurerav_factory_;
  }

  // ---- residency

  // Installs the bouncer unless one is installed already (then `bouncer` is dropped and the
  // first stays). True when this call installed it. Safe against concurrent installs.
  bool state_install_residency(std::shared_ptr<bouncer::SharedBouncer> bouncer);
  // The installed bouncer, or null; takes no lock.
  [[nodiscard]] std::shared_ptr<bouncer::SharedBouncer> residency() const;

  // ---- workspace list

  [[nodiscard]] asio::awaitable<std::vector<core::WorkspaceId>> state_workspace_list();
  // Appends the id unless an equal one is listed.
  asio::awaitable<void> state_add_workspace(core::WorkspaceId id);
  // Removes every entry equal to the id; the others keep their order.
  asio::awaitable<void> state_remove_workspace(core::WorkspaceId id);
  // Listed, or else registered.
  [[nodiscard]] asio::awaitable<bool> state_contains_workspace(core::WorkspaceId id);

  // ---- mount table

  [[nodiscard]] asio::awaitable<MountTableReadGuard> state_mounts_read();
  [[nodiscard]] asio::awaitable<std::vector<WorkspaceMount>> state_mounts_for(
      core::WorkspaceId id);
  // Every mount of the table is taken as one the host workspace records.
  asio::awaitable<void> state_set_mount_table(MountTable table);
  // Rebuilds the table from the host workspace's mount records and the own mounts of every
  // loaded wallet, then replaces it in one step. Never fails: what cannot be listed lists
  // nothing. One rebuild or upsert at a time, from the read to the swap: a rebuild that read
  // before an upsert's write does not swap over it.
  asio::awaitable<void> reload_mount_table();
  // The mount a write to the host workspace just stored under `mounting`, put in the table as a
  // rebuild would list it (after the host's other records of `mounting`, in place of the
  // host's record of the same source, before the wallet's own mounts) without reading every
  // mount record again.
  asio::awaitable<void> state_upsert_mount(core::WorkspaceId mounting, WorkspaceMount mount);

  // ---- workspace registry

  // The handle registered for the id, none when there is none or it was let go.
  [[nodiscard]] asio::awaitable<std::optional<WorkspaceHandlePtr>> registry_get(
      core::WorkspaceId id);
  // The live handle of the workspace, loading it through the bouncer (and registering what it
  // returns) when there is none. NotHosted when no bouncer is installed; otherwise the
  // bouncer's error unchanged, and nothing registered. `adopted`, when given, is a handle the
  // caller opened over the workspace's directory (a creation's genesis handle): the bouncer
  // adopts it in place of a load, unless a live handle wins, and it is dropped then.
  [[nodiscard]] asio::awaitable<OpenResult> registry_get_or_open(
      core::WorkspaceId id, WorkspaceHandlePtr adopted = nullptr);
  // Registers the handle under its own id, replacing whatever was registered there. The
  // registry keeps a weak reference (the host handle apart): the caller or the bouncer keeps
  // the handle alive.
  asio::awaitable<void> registry_insert(WorkspaceHandlePtr handle);
  // Removes the id's entry and returns its handle; none when nothing live was registered.
  [[nodiscard]] asio::awaitable<std::optional<WorkspaceHandlePtr>> registry_take(
      core::WorkspaceId id);
  // Unloads the workspace: asks the bouncer to evict it, then takes the registry's entry.
  // True when the bouncer evicted it or the registry held it. A caller that still holds the
  // handle keeps it working, and it is what the next open returns.
  [[nodiscard]] asio::awaitable<bool> registry_remove(core::WorkspaceId id);
  // The number of registered, live handles.
  [[nodiscard]] asio::awaitable<std::size_t> registry_len();
  // Shared references to every registered, live handle, in no particular order.
  [[nodiscard]] asio::awaitable<std::vector<WorkspaceHandlePtr>> registry_handles();

  // What the bouncer's eviction listener calls: drops the id's entry once its handle is gone.
  // An entry whose handle is still alive (someone picked it up as the bouncer let it go) stays,
  // so that handle keeps being the one handed out. Synchronous and lock-free for the caller:
  // when the registry is busy the removal runs as a task of its own.
  void evict_registry_entry(const core::WorkspaceId& id);

 private:
  friend std::unique_ptr<NodeState> state_with_workspaces(std::unique_ptr<NodeState> state,
                                                          std::vector<core::WorkspaceId> list);
  friend std::unique_ptr<NodeState> state_with_zivurerav_factory(
      std::unique_ptr<NodeState> state, std::optional<ZivureravFactory> factory);

  struct Entry {
    std::weak_ptr<workspaces::WorkspaceHandle> handle;
    // False once registry_take took the entry: it is no longer registered, but its handle, as
    // long as it lives, is still the workspace's one live handle.
    bool listed = true;
  };
  using Registry = std::unordered_map<core::WorkspaceId, Entry>;

  // The live handle kept for the id, registered or not, with whether it is registered.
  [[nodiscard]] asio::awaitable<std::pair<WorkspaceHandlePtr, bool>> live_handle(
      const core::WorkspaceId& id);
  static void erase_if_gone(Registry& registry, const core::WorkspaceId& id);

  // constant after construction
  WorkspaceHandlePtr host_workspace_;
  std::optional<ZivureravFactory> zivurerav_factory_;  // set by the building step only

  // set once
  std::atomic<bool> residency_claimed_{false};
  std::shared_ptr<bouncer::SharedBouncer> residency_owner_;  // written once, before published
  std::atomic<bouncer::SharedBouncer*> residency_{nullptr};

  runtime::AsyncRwLock workspaces_lock_;
  std::vector<core::WorkspaceId> workspaces_;  // guarded by workspaces_lock_

  runtime::AsyncMutex mount_rebuild_lock_;  // taken before mount_lock_, never after
  runtime::AsyncRwLock mount_lock_;
  MountTable mount_table_;  // guarded by mount_lock_
  // How many mounts of each list, from its start, the host workspace records; the rest are
  // the wallet's own.
  std::map<core::WorkspaceId, std::size_t> host_recorded_;  // guarded by mount_lock_

  runtime::AsyncRwLock registry_lock_;
  Registry registry_;  // guarded by registry_lock_
};

using SharedNodeState = std::shared_ptr<NodeState>;

// A new state around the host workspace's handle: the registry holds just the host handle, the
// list and the table are empty, the residency slot is unset.
[[nodiscard]] std::unique_ptr<NodeState> node_state_new(WorkspaceHandlePtr host_handle);
// Building steps on a state nobody shares yet.
[[nodiscard]] std::unique_ptr<NodeState> state_with_workspaces(
    std::unique_ptr<NodeState> state, std::vector<core::WorkspaceId> list);
[[nodiscard]] std::unique_ptr<NodeState> state_with_zivurerav_factory(
    std::unique_ptr<NodeState> state, std::optional<ZivureravFactory> factory);

// The bouncer's eviction listener for this state: each workspace the bouncer lets go leaves
// the registry (evict_registry_entry). Holds the state weakly, so the bouncer the state holds
// does not keep the state alive.
[[nodiscard]] bouncer::EvictionListener registry_eviction_listener(std::weak_ptr<NodeState> state);

}  // namespace zinq::host
