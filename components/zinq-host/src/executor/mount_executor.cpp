// The mount operations of the workspace executor: a mount is stored in the host workspace's
// graph, copied into the node state's mount table (rebuilt after every change) and reflected
// in the hosted-workspace registry as "mounted" or "unmounted".

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <zinq/host/workspace_executor.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspacePayload;

WorkspaceResponse ack(std::uint32_t version) {
  return workspace_ok_response(WorkspacePayload{WorkspacePayload::Ack{}}, version);
}

}  // namespace

// Both workspaces must be in the hosted list before anything is written, and the wallet is checked
// first, so when both are absent the answer names the wallet. The writes then run in a fixed
// order: the mount into the host's graph, the reload of the table from it, and last the child's
// registry state. Each step starts only if the one before it reported no error.
asio::awaitable<WorkspaceResponse> mount_workspace(SharedNodeState state, std::uint32_t version,
                                                   core::WorkspaceId wallet_id,
                                                   core::WorkspaceId child_workspace_id) {
  const workspaces::WorkspaceHandle& host = *state->host_workspace();
  const auto hosted = co_await workspaces::list_hosted_workspaces(host);
  if (!hosted.contains(wallet_id)) {
    co_return workspace_error_response(version, "NOT_FOUND", "wallet workspace not found: " + wallet_id.urn());
  }
  if (!hosted.contains(child_workspace_id)) {
    co_return workspace_error_response(version, "NOT_FOUND",
                                       "child workspace not found: " + child_workspace_id.urn());
  }
  std::uint32_t order = 1;
  const auto current = co_await state->state_mounts_for(wallet_id);
  // A new mount goes after the wallet's existing ones: with orders 1, 2 and 5 it gets 6, so gaps
  // are not refilled, and a wallet without mounts starts at 1. The child is not searched for among
  // the current mounts, so mounting it again also asks for a fresh order at the end.
  if (!current.empty()) {
    std::uint32_t largest = 0;
    for (const auto& m : current) largest = std::max(largest, m.mount_order);
    order = largest + 1;
  }
  auto mount = workspaces::validate_mount_spec(child_workspace_id, "main", order, MountType::Content,
                                               std::nullopt, std::nullopt);
  if (!mount) co_return workspace_error_response(version, "INTERNAL", std::move(mount.error()));
  if (auto stored = co_await workspaces::upsert_workspace_mount(host, wallet_id, *mount); !stored) {
    co_return workspace_error_response(version, "INTERNAL", std::move(stored.error()));
  }
  // The reload has to follow the stored change, since the table is a copy of what the graph holds;
  // run earlier, it would miss this mount.
  co_await state->reload_mount_table();
  if (auto recorded = co_await workspaces::hosted_workspace_upsert(host, child_workspace_id,
                                                                   workspaces::MountState::Mounted);
      !recorded) {
    co_return workspace_error_response(version, "INTERNAL", std::move(recorded.error()));
  }
  co_return ack(version);
}

// Only the wallet is checked for existence, and against this node's own data rather than the
// hosted list that mounting uses. The child is not checked here, so what happens for one that is
// not mounted is up to the removal call.
asio::awaitable<WorkspaceResponse> unmount_workspace(std::filesystem::path data_dir, SharedNodeState state,
                                                     std::uint32_t version, core::WorkspaceId wallet_id,
                                                     core::WorkspaceId child_workspace_id) {
  const auto exists = co_await workspace_exists_locally(*state, data_dir, wallet_id);
  if (!exists) {
    co_return workspace_error_response(version, "NOT_FOUND", "wallet workspace not found: " + wallet_id.urn());
  }
  const workspaces::WorkspaceHandle& host = *state->host_workspace();
  if (auto removed = co_await workspaces::remove_workspace_mount(host, wallet_id, child_workspace_id); !removed) {
    co_return workspace_error_response(version, "INTERNAL", std::move(removed.error()));
  }
  co_await state->reload_mount_table();
  if (auto recorded = co_await workspaces::hosted_workspace_upsert(host, child_workspace_id,
                                                                   workspaces::MountState::Unmounted);
      !recorded) {
    co_return workspace_error_response(version, "INTERNAL", std::move(recorded.error()));
  }
  co_return ack(version);
}

// The workspace's existence is not checked: the answer is a success even when there are no mounts
// to list.
asio::awaitable<WorkspaceResponse> list_mount_entries(SharedNodeState state,
                                                      std::uint32_t version, core::WorkspaceId workspace_id) {
  std::vector<protocol::MountEntry> entries;
  for (auto& m : co_await state->state_mounts_for(workspace_id)) {
    std::optional<std::string> alias;
    if (m.alias) alias = m.alias->str();
    entries.push_back({std::move(m.source), std::move(m.branch), m.mount_order, m.mount_type, std::move(alias)});
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::MountList{std::move(entries)}}, version);
}

// Works in two passes: the first walks the mount table and fixes the order and the parents, the
// second adds names and depths. If A mounts B and C, and both mount D, the entries are A at 0, B
// and C at 1, and D at 2 with B as its parent, provided B sorts before C.
asio::awaitable<WorkspaceResponse> build_workspace_tree(SharedNodeState state,
                                                        std::uint32_t version, core::WorkspaceId workspace_id) {
  // Breadth first from the root; each workspace once, under the first parent that reaches it.
  std::vector<std::pair<core::WorkspaceId, std::optional<core::WorkspaceId>>> walk;
  {
    // The table is held only inside this block, so it is let go before the metadata and profile
    // reads below are awaited.
    auto table = co_await state->state_mounts_read();
    std::deque<std::pair<core::WorkspaceId, std::optional<core::WorkspaceId>>> queue;
    // The root counts as visited from the start, so a mount that leads back to it adds no second
    // entry.
    std::set<core::WorkspaceId> visited{workspace_id};
    queue.emplace_back(workspace_id, std::nullopt);
    while (!queue.empty()) {
      // The pair is moved out into locals, so it stays valid after the pop; both parts are moved
      // on only once the mounts of w have been queued.
      auto [w, p] = std::move(queue.front());
      queue.pop_front();
      for (const auto& mount : mounts_sorted_for(*table, w)) {
        // A workspace is marked when it is queued, not when it is taken out; otherwise two parents
        // on one level could both queue it. This also ends the walk on cycles of mounts.
        if (visited.insert(mount.source).second) queue.emplace_back(mount.source, w);
      }
      walk.emplace_back(std::move(w), std::move(p));
    }
  }
  const HostMetadata metadata = co_await workspaces::list_workspace_metadata(*state->host_workspace());
  std::map<core::WorkspaceId, std::uint32_t> depths;
  std::vector<protocol::TreeEntry> entries;
  entries.reserve(walk.size());
  for (auto& [w, p] : walk) {
    // The look-up cannot fail: a parent enters the walk before its children, so its depth is
    // already recorded. Only the root has no parent, and it gets 0.
    const std::uint32_t depth = p ? depths.at(*p) + 1 : 0;
    depths[w] = depth;
    auto profile = co_await workspace_profile_for(*state, metadata, w);
    // A workspace without a profile is still listed, with its URN as the name.
    std::string name = profile ? profile->name.str() : w.urn();
    entries.push_back({w, std::move(name), p, depth});
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::WorkspaceTree{std::move(entries)}}, version);
}

}  // namespace zinq::host
