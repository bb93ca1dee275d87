/*
 * Keeps a node's in-memory state: the workspace list, the mount table and a registry of open
 * workspace handles, each behind its own async lock. Registry entries do not own their handles, so
 * an entry can outlive its workspace and lookups must check for expiry. Opening first looks for a
 * live handle here, then turns to the bouncer, and registers what that returns. Mount rebuilds and
 * single upserts share an outer lock, while the table lock is taken only for the final change, so
 * slow storage reads do not hold up readers.
 */
#include "zinq/host/node_state.hpp"

#include <algorithm>
#include <utility>

#include <zinq/runtime/lock_now.hpp>
#include <zinq/runtime/spawn.hpp>

namespace zinq::host {

// Works on a copy, so the table keeps its insertion order, which the upsert relies on. The sort is
// stable: mounts with orders 1, 0, 0 come out as the second, the third, then the first. An unknown
// id gives an empty list.
std::vector<WorkspaceMount> mounts_sorted_for(const MountTable& table, const core::WorkspaceId& id) {
  auto it = table.find(id);
  if (it == table.end()) return {};
  std::vector<WorkspaceMount> mounts = it->second;
  std::stable_sort(mounts.begin(), mounts.end(), [](const WorkspaceMount& a, const WorkspaceMount& b) {
    return a.mount_order < b.mount_order;
  });
  return mounts;
}

void mount_table_add(MountTable& table, const core::WorkspaceId& id, WorkspaceMount mount) {
  table[id].push_back(std::move(mount));
}

// The handle must not be null, since its id is read at once. The host is registered as listed from
// the start, so it is found without going through the bouncer.
NodeState::NodeState(WorkspaceHandlePtr host_handle) : host_workspace_(std::move(host_handle)) {
  registry_.emplace(host_workspace_->workspace_id(), Entry{host_workspace_, true});
}

std::unique_ptr<NodeState> node_state_new(WorkspaceHandlePtr host_handle) {
  return std::make_unique<NodeState>(std::move(host_handle));
}

// Replaces the whole list without taking the workspace lock or dropping duplicates, so it belongs
// to set-up, before the state is shared.
std::unique_ptr<NodeState> state_with_workspaces(std::unique_ptr<NodeState> state,
                                                 std::vector<core::WorkspaceId> list) {
  state->workspaces_ = std::move(list);
  return state;
}

std::unique_ptr<NodeState> state_with_zivurerav_factory(std::unique_ptr<NodeState> state,
                                                        std::optional<ZivureravFactory> factory) {
  state->zivurerav_factory_ = std::move(factory);
  return state;
}

// ---- residency

bool NodeState::state_install_residency(std::shared_ptr<bouncer::SharedBouncer> bouncer) {
  // A null bouncer is turned away before the claim, so it does not use up the single installation.
  if (!bouncer) return false;
  // The exchange lets one caller through even when several race; the others get false and leave
  // the owner untouched.
  if (residency_claimed_.exchange(true, std::memory_order_acq_rel)) return false;
  residency_owner_ = std::move(bouncer);
  // Published last, with release order: a reader that sees the pointer through the acquire load
  // also sees the finished owner. Until then residency() returns null, even though the claim is
  // taken.
  residency_.store(residency_owner_.get(), std::memory_order_release);
  return true;
}

std::shared_ptr<bouncer::SharedBouncer> NodeState::residency() const {
  // residency_owner_ is written once, before the pointer is published, and never again.
  if (residency_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return residency_owner_;
}

// ---- workspace list

asio::awaitable<std::vector<core::WorkspaceId>> NodeState::state_workspace_list() {
  // The guard lives until the result has been copied, so the caller gets a consistent snapshot
  // that later changes do not touch.
  auto guard = co_await runtime::read_now(workspaces_lock_);
  co_return workspaces_;
}

asio::awaitable<void> NodeState::state_add_workspace(core::WorkspaceId id) {
  auto guard = co_await runtime::write_now(workspaces_lock_);
  if (std::find(workspaces_.begin(), workspaces_.end(), id) == workspaces_.end()) {
    workspaces_.push_back(std::move(id));
  }
}

asio::awaitable<void> NodeState::state_remove_workspace(core::WorkspaceId id) {
  auto guard = co_await runtime::write_now(workspaces_lock_);
  std::erase(workspaces_, id);
}

// True for a listed id, or for one that is merely open in the registry. The first guard's scope
// ends before the second lock is requested, so the two are not held together.
asio::awaitable<bool> NodeState::state_contains_workspace(core::WorkspaceId id) {
  {
    auto guard = co_await runtime::read_now(workspaces_lock_);
    if (std::find(workspaces_.begin(), workspaces_.end(), id) != workspaces_.end()) co_return true;
  }
  auto guard = co_await runtime::read_now(registry_lock_);
  auto it = registry_.find(id);
  co_return it != registry_.end() && it->second.listed && !it->second.handle.expired();
}

// ---- mount table

asio::awaitable<MountTableReadGuard> NodeState::state_mounts_read() {
  auto guard = co_await runtime::read_now(mount_lock_);
  // The lock moves into the returned object instead of ending here, so writers to the table wait
  // for as long as the caller keeps it.
  co_return MountTableReadGuard(std::move(guard), mount_table_);
}

asio::awaitable<std::vector<WorkspaceMount>> NodeState::state_mounts_for(core::WorkspaceId id) {
  auto guard = co_await runtime::read_now(mount_lock_);
  co_return mounts_sorted_for(mount_table_, id);
}

namespace {

// Records how many leading entries of each list came from the host; the upsert uses this count as
// the border before a wallet's own mounts.
std::map<core::WorkspaceId, std::size_t> list_sizes(const MountTable& table) {
  std::map<core::WorkspaceId, std::size_t> sizes;
  for (const auto& [id, mounts] : table) sizes.emplace(id, mounts.size());
  return sizes;
}

}  // namespace

asio::awaitable<void> NodeState::state_set_mount_table(MountTable table) {
  std::map<core::WorkspaceId, std::size_t> recorded = list_sizes(table);
  {
    auto guard = co_await runtime::write_now(mount_lock_);
    std::swap(mount_table_, table);
    std::swap(host_recorded_, recorded);
  }
  // The old table goes here, outside the lock.
}

asio::awaitable<void> NodeState::reload_mount_table() {
  // Held across all the reads below. Otherwise an upsert could land between the listing and the
  // swap, and the swap would throw it away.
  auto rebuilding = co_await mount_rebuild_lock_.lock();
  MountTable table = co_await workspaces::list_workspace_mounts(*host_workspace_);
  // Counted before the wallets' own mounts are appended. With 2 host records and 3 from the
  // wallet, the list grows to 5 but the count stays 2.
  std::map<core::WorkspaceId, std::size_t> recorded = list_sizes(table);
  std::vector<WorkspaceHandlePtr> handles = co_await registry_handles();
  for (auto& handle : handles) {
    WorkspaceHandlePtr wallet = std::move(handle);  // let go before the next one is read
    if (wallet->workspace_id().kind() != core::WorkspaceKind::Wallet) continue;
    // A wallet's own mounts only: what it records for other workspaces is not its business.
    auto listing = co_await workspaces::list_workspace_mounts(*wallet);
    for (auto& mount : mounts_sorted_for(listing, wallet->workspace_id())) {
      mount_table_add(table, wallet->workspace_id(), std::move(mount));
    }
  }
  {
    auto guard = co_await runtime::write_now(mount_lock_);
    std::swap(mount_table_, table);
    std::swap(host_recorded_, recorded);
  }
  // The old table goes here, outside the locks.
}

asio::awaitable<void> NodeState::state_upsert_mount(core::WorkspaceId mounting,
                                                    WorkspaceMount mount) {
  auto rebuilding = co_await mount_rebuild_lock_.lock();
  auto guard = co_await runtime::write_now(mount_lock_);
  auto& mounts = mount_table_[mounting];
  std::size_t& recorded = host_recorded_[mounting];
  // Both lookups create missing entries, giving an empty list and a count of 0. The clamp keeps
  // the iterators below within the list.
  recorded = std::min(recorded, mounts.size());
  // The write takes the host's old record out and puts the new one in: the host's listing
  // reads it after its other records, and a rebuild appends the wallet's own mounts to those.
  const auto old = std::find_if(mounts.begin(), mounts.begin() + recorded,
                                [&](const WorkspaceMount& m) { return m.source == mount.source; });
  if (old != mounts.begin() + recorded) {
    mounts.erase(old);
    --recorded;
  }
  // Inserts at the end of the host's part. From [A, B, w] with count 2, a new A first leaves [B,
  // w] with count 1, then gives [B, A, w] with count 2.
  mounts.insert(mounts.begin() + recorded, std::move(mount));
  ++recorded;
}

// ---- workspace registry

asio::awaitable<std::pair<WorkspaceHandlePtr, bool>> NodeState::live_handle(
    const core::WorkspaceId& id) {
  auto guard = co_await runtime::read_now(registry_lock_);
  auto it = registry_.find(id);
  if (it == registry_.end()) co_return std::pair<WorkspaceHandlePtr, bool>{};
  // Locking turns the entry into an owning handle, or null if the workspace is gone. The listed
  // flag is returned separately because callers treat an unlisted live handle differently.
  co_return std::pair<WorkspaceHandlePtr, bool>{it->second.handle.lock(), it->second.listed};
}

asio::awaitable<std::optional<WorkspaceHandlePtr>> NodeState::registry_get(core::WorkspaceId id) {
  auto [handle, listed] = co_await live_handle(id);
  if (!handle || !listed) co_return std::nullopt;
  co_return std::move(handle);
}

asio::awaitable<OpenResult> NodeState::registry_get_or_open(core::WorkspaceId id,
                                                            WorkspaceHandlePtr adopted) {
  auto [live, listed] = co_await live_handle(id);
  if (live) {
    // Taken out of the registry but still held somewhere: that handle stays the workspace's
    // one live handle, registered again.
    if (!listed) co_await registry_insert(live);
    co_return OpenResult(std::move(live));
  }
  auto bouncer = residency();
  if (!bouncer) co_return std::unexpected(bouncer::BouncerError(bouncer::NotHosted{std::move(id)}));
  // An adopted handle is used only when no live one was found above. Whichever call is made, a
  // failure is returned without touching the registry.
  auto loading = adopted ? bouncer->adopt(id, std::move(adopted)) : bouncer->get_or_load(id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return loaded;
  co_await registry_insert(*loaded);
  co_return loaded;
}

// Expiry is checked again under the caller's write lock, because a fresh handle may have been
// registered under the same id since the notice.
void NodeState::erase_if_gone(Registry& registry, const core::WorkspaceId& id) {
  auto it = registry.find(id);
  if (it != registry.end() && it->second.handle.expired()) registry.erase(it);
}

asio::awaitable<void> NodeState::registry_insert(WorkspaceHandlePtr handle) {
  if (!handle) co_return;
  auto guard = co_await runtime::write_now(registry_lock_);
  // Entries whose handles are gone (an eviction notice that came while the registry was busy,
  // a caller's own handle dropped) go with every insertion, so dead entries never pile up.
  std::erase_if(registry_, [](const auto& kv) { return kv.second.handle.expired(); });
  // Replaces any entry for the id and sets it listed again, which is how a taken workspace
  // returns.
  registry_.insert_or_assign(handle->workspace_id(), Entry{handle, true});
}

asio::awaitable<std::optional<WorkspaceHandlePtr>> NodeState::registry_take(core::WorkspaceId id) {
  auto guard = co_await runtime::write_now(registry_lock_);
  auto it = registry_.find(id);
  if (it == registry_.end()) co_return std::nullopt;
  WorkspaceHandlePtr handle = it->second.handle.lock();
  if (!handle) {
    registry_.erase(it);
    co_return std::nullopt;
  }
  if (!it->second.listed) co_return std::nullopt;
  // The entry stays, only hidden: registry_get no longer returns it, but registry_get_or_open can
  // still find the live handle instead of loading a second one. Taking it again yields nothing.
  it->second.listed = false;
  co_return std::move(handle);
}

asio::awaitable<bool> NodeState::registry_remove(core::WorkspaceId id) {
  bool evicted = false;
  if (auto bouncer = residency()) evicted = co_await bouncer->unload(id);
  // The id is moved only here, after the unload has used it. The result is true if either the
  // bouncer or the registry let something go.
  const bool taken = (co_await registry_take(std::move(id))).has_value();
  co_return evicted || taken;
}

asio::awaitable<std::size_t> NodeState::registry_len() {
  auto guard = co_await runtime::read_now(registry_lock_);
  // Skips taken and expired entries, so the result can be smaller than the map.
  co_return static_cast<std::size_t>(std::count_if(registry_.begin(), registry_.end(), [](const auto& kv) {
    return kv.second.listed && !kv.second.handle.expired();
  }));
}

// The returned handles own their workspaces, so each stays open until the caller drops it.
asio::awaitable<std::vector<WorkspaceHandlePtr>> NodeState::registry_handles() {
  std::vector<WorkspaceHandlePtr> handles;
  auto guard = co_await runtime::read_now(registry_lock_);
  handles.reserve(registry_.size());
  for (const auto& [_, entry] : registry_) {
    if (!entry.listed) continue;
    if (auto handle = entry.handle.lock()) handles.push_back(std::move(handle));
  }
  co_return handles;
}

void NodeState::evict_registry_entry(const core::WorkspaceId& id) {
  // This is a plain function and cannot wait for the lock, so it tries once and otherwise leaves
  // the erasure to a spawned task.
  if (auto guard = registry_lock_.try_write()) {
    erase_if_gone(registry_, id);
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;  // not shared: the next insertion clears the entry
  // The lambda captures nothing and takes the state and id as parameters. These live in the
  // coroutine's frame, so they remain valid after the lambda itself is gone, and the state stays
  // alive until the erasure is done.
  runtime::spawn_detached(host_workspace_->executor(),
                          [](std::shared_ptr<NodeState> state, core::WorkspaceId gone) -> asio::awaitable<void> {
                            auto guard = co_await runtime::write_now(state->registry_lock_);
                            erase_if_gone(state->registry_, gone);
                          }(std::move(self), id));
}

// Holds the state weakly, so the listener does not prolong its life; a notice that arrives after
// the state is gone does nothing.
bouncer::EvictionListener registry_eviction_listener(std::weak_ptr<NodeState> state) {
  return [state = std::move(state)](const core::WorkspaceId& id) {
    if (auto live = state.lock()) live->evict_registry_entry(id);
  };
}

}  // namespace zinq::host
