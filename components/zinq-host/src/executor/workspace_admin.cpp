// The workspace executor's operations on a workspace as a whole: its owner, its name, its
// retention policy and its deletion, and the rename of the node's own host workspace.

#include <algorithm>
#include <utility>

#include <zinq/core/name.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/fs/async_file_ops.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspacePayload;
using telemetry::field;

WorkspaceResponse admin_ack(std::uint32_t version) {
  return workspace_ok_response(WorkspacePayload{WorkspacePayload::Ack{}}, version);
}

std::string not_loaded(const core::WorkspaceId& id) { return "workspace " + id.urn() + " not loaded"; }

// Removes the directory tree; none when it is gone (or never was).
asio::awaitable<std::optional<std::string>> remove_directory(const std::filesystem::path& directory) {
  if (!co_await fs::fs_exists(directory)) co_return std::nullopt;
  auto removed = co_await fs::fs_remove_dir_all(directory);
  if (!removed) co_return "failed to remove workspace directory: " + removed.error().to_string();
  co_return std::nullopt;
}

// The workspaces that mount `workspace`, each once: those of the node's list in its order, the
// host workspace (under which the node mounts what it registers), then any other workspace the
// mount table holds mounts for. The list alone would miss a wallet after a restart, when the
// list starts empty and the table is rebuilt from the stored mounts.
asio::awaitable<std::vector<core::WorkspaceId>> mounting_parents(NodeState& state,
                                                                 core::WorkspaceId workspace) {
  std::vector<core::WorkspaceId> parents;
  auto table = co_await state.state_mounts_read();
  std::vector<core::WorkspaceId> candidates = co_await state.state_workspace_list();
  candidates.push_back(state.host_workspace_id());
  for (const auto& [mounting, mounts] : *table) candidates.push_back(mounting);
  for (const auto& candidate : candidates) {
    if (std::find(parents.begin(), parents.end(), candidate) != parents.end()) continue;
    const auto mounts = mounts_sorted_for(*table, candidate);
    const bool mounts_it = std::any_of(mounts.begin(), mounts.end(), [&](const WorkspaceMount& m) {
      return m.source == workspace;
    });
    if (mounts_it) parents.push_back(candidate);
  }
  co_return parents;  // the table's read lock goes before any mount is removed
}

// What a deleted workspace leaves beyond its own records: its mounts in other workspaces and,
// with `drop_blocks`, its blocks at the custodian. Each failure is logged and the next step
// runs; the deletion stands whatever happens here (the key and the records are gone already).
asio::awaitable<void> clear_deleted_workspace(NodeState& state, core::WorkspaceId workspace,
                                              bool drop_blocks) {
  auto finding = mounting_parents(state, workspace);
  const std::vector<core::WorkspaceId> parents = co_await std::move(finding);
  const WorkspaceHandlePtr& host = state.host_workspace();
  for (const auto& parent : parents) {
    auto removing = workspaces::remove_workspace_mount(*host, parent, workspace);
    if (auto removed = co_await std::move(removing); !removed) {
      ZINQ_ERROR(kWorkspaceExecutorTarget, "failed to delete mount entry: " + removed.error(),
                 field("workspace_id", workspace.urn()), field("parent_id", parent.urn()));
    }
  }
  if (!parents.empty()) co_await state.reload_mount_table();

  const auto& factory = state.zivurerav_factory();
  if (!drop_blocks || !factory) co_return;
  auto dropping = custodian_client::zivurerav_drop_workspace(*factory, workspace);
  auto dropped = co_await std::move(dropping);
  if (dropped) {
    ZINQ_INFO(kWorkspaceExecutorTarget, "zivurerav: dropped workspace blocks",
              field("workspace_id", workspace.urn()), field("deleted_blocks", *dropped));
  } else {
    ZINQ_ERROR(kWorkspaceExecutorTarget, "zivurerav: failed to drop workspace blocks",
               field("workspace_id", workspace.urn()),
               field("error", dropped.error().to_string()));
  }
}

}  // namespace

asio::awaitable<WorkspaceResponse> workspace_owner_did(SharedNodeState state, core::WorkspaceId workspace_id,
                                                       std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  auto owner = co_await workspaces::workspace_owner(**handle, workspace_id);
  if (!owner) {
    co_return workspace_error_response(version, "NOT_FOUND", "no owner found for workspace " + workspace_id.urn());
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::OwnerDid{owner->text()}}, version);
}

asio::awaitable<WorkspaceResponse> rename_hosted_workspace(SharedNodeState state, core::WorkspaceId workspace_id,
                                                           std::string new_name, std::uint32_t version) {
  auto name = core::workspace_name_from_text(new_name);
  if (!name) co_return workspace_error_response(version, "BAD_REQUEST", name.error().to_string());
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", not_loaded(workspace_id));
  if (auto renamed = co_await workspaces::rename_workspace(**handle, workspace_id, *name); !renamed) {
    co_return workspace_error_response(version, "INTERNAL", std::move(renamed.error()));
  }
  // The node's registration carries the name that List and Info show: it follows.
  const auto registered = co_await workspaces::list_workspace_metadata(*state->host_workspace());
  if (registered.contains(workspace_id.urn()) && workspace_id != state->host_workspace_id()) {
    if (auto renamed = co_await workspaces::rename_workspace(*state->host_workspace(), workspace_id, *name); !renamed) {
      co_return workspace_error_response(version, "INTERNAL", std::move(renamed.error()));
    }
  }
  co_return admin_ack(version);
}

asio::awaitable<WorkspaceResponse> set_workspace_retention(SharedNodeState state, core::WorkspaceId workspace_id,
                                                           protocol::RetentionPolicy policy, std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", not_loaded(workspace_id));
  if (auto written = co_await workspaces::write_retention_policy(**handle, workspace_id, policy); !written) {
    co_return workspace_error_response(version, "INTERNAL", std::move(written.error()));
  }
  co_return admin_ack(version);
}

asio::awaitable<WorkspaceResponse> delete_hosted_workspace_dir(
    std::filesystem::path data_dir, SharedNodeState state, core::WorkspaceId workspace_id,
    std::optional<std::string> caller_did, bool operator_call, std::uint32_t version,
    bool drop_blocks) {
  const std::filesystem::path directory = workspace_data_dir(data_dir, workspace_id);
  if (workspace_id == state->host_workspace_id()) {
    co_return workspace_error_response(version, "BAD_REQUEST", "the host workspace cannot be deleted");
  }
  const WorkspaceHandlePtr& host = state->host_workspace();
  auto opened = co_await state->registry_get_or_open(workspace_id);
  if (!opened) {
    // A copy pulled from a peer may never open here (nodes exchange no keys): the operator
    // removes it, or it would stay registered for good and no Load would pull it again. Its
    // blocks stay: the origin keeps the workspace and may share this node's custodian.
    const auto hosted = co_await workspaces::list_hosted_workspaces(*host);
    const auto record = hosted.find(workspace_id);
    if (operator_call && record != hosted.end() && !record->second.peer_sources.empty()) {
      ZINQ_INFO(kWorkspaceExecutorTarget, "deleting a replica that cannot be opened",
                field("workspace_id", workspace_id.urn()),
                field("error", opened.error().to_string()));
      auto removing = remove_held_workspace(std::move(data_dir), std::move(state),
                                            std::move(workspace_id), version,
                                            /*drop_blocks=*/false);
      co_return co_await std::move(removing);
    }
    // Only what this node knows nothing of is an orphan: a registered workspace or one whose
    // key is here may only be closed for now (custody down, no capacity) and is kept.
    auto key = co_await workspaces::keyring_lookup_workspace_key(*host, workspace_id);
    const bool keyed = !key || key->has_value();
    if (key && *key) (*key)->wipe();
    if (hosted.contains(workspace_id) || keyed) {
      co_return workspace_error_response(
          version, "INTERNAL",
          "workspace " + workspace_id.urn() + " cannot be opened now: " + opened.error().to_string());
    }
    if (!operator_call) {
      co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
    }
    ZINQ_INFO(kWorkspaceExecutorTarget, "deleting orphaned workspace that cannot be loaded",
              field("workspace_id", workspace_id.urn()));
    // Its blocks stay: nothing here says whose they are, and a node sharing this custodian may
    // hold the workspace.
    auto clearing = clear_deleted_workspace(*state, workspace_id, /*drop_blocks=*/false);
    co_await std::move(clearing);
    if (auto failed = co_await remove_directory(directory)) {
      co_return workspace_error_response(version, "INTERNAL", std::move(*failed));
    }
    co_return admin_ack(version);
  }

  {
    WorkspaceHandlePtr handle = std::move(*opened);
    if (!co_await detail::caller_is_owner(*state, workspace_id, *handle, caller_did)) {
      co_return workspace_error_response(version, "INTERNAL", "Only a workspace Owner can delete the workspace.");
    }
  }
  auto removing = remove_held_workspace(std::move(data_dir), std::move(state),
                                        std::move(workspace_id), version, drop_blocks);
  co_return co_await std::move(removing);
}

asio::awaitable<WorkspaceResponse> remove_held_workspace(std::filesystem::path data_dir,
                                                         SharedNodeState state,
                                                         core::WorkspaceId workspace_id,
                                                         std::uint32_t version, bool drop_blocks) {
  const std::filesystem::path directory = workspace_data_dir(data_dir, workspace_id);
  const WorkspaceHandlePtr& host = state->host_workspace();
  // The key goes first: when that write fails, nothing has changed.
  if (auto removed = co_await workspaces::keyring_remove_workspace_key(*host, workspace_id); !removed) {
    co_return workspace_error_response(version, "INTERNAL", std::move(removed.error()));
  }
  // Closed and unregistered before its directory goes, so nothing of it is written there again.
  (void)co_await state->registry_remove(workspace_id);
  co_await state->state_remove_workspace(workspace_id);
  if (auto unlisted = co_await workspaces::delete_hosted_workspace(*host, workspace_id); !unlisted) {
    ZINQ_WARN(kWorkspaceExecutorTarget, "failed to remove a deleted workspace's registration",
              field("workspace", workspace_id.urn()), field("error", unlisted.error()));
  }
  if (auto undescribed = co_await workspaces::delete_workspace_metadata(*host, workspace_id); !undescribed) {
    ZINQ_WARN(kWorkspaceExecutorTarget, "failed to remove a deleted workspace's registration",
              field("workspace", workspace_id.urn()), field("error", undescribed.error()));
  }
  auto clearing = clear_deleted_workspace(*state, workspace_id, drop_blocks);
  co_await std::move(clearing);
  if (auto failed = co_await remove_directory(directory)) {
    co_return workspace_error_response(version, "INTERNAL", std::move(*failed));
  }
  co_return admin_ack(version);
}

asio::awaitable<std::vector<core::NodeId>> workspace_peer_sources(NodeState& state,
                                                                  core::WorkspaceId workspace_id) {
  if (workspace_id == state.host_workspace_id()) co_return std::vector<core::NodeId>{};
  const auto hosted = co_await workspaces::list_hosted_workspaces(*state.host_workspace());
  const auto record = hosted.find(workspace_id);
  if (record == hosted.end()) co_return std::vector<core::NodeId>{};
  co_return record->second.peer_sources;
}

asio::awaitable<std::expected<void, std::string>> HostWorkspaceExecutor::rename_host_workspace(std::string new_name) {
  if (!host_workspace_id_) co_return std::unexpected(std::string("node workspace ID not configured"));
  auto name = core::workspace_name_from_text(new_name);
  const core::WorkspaceName chosen = name ? std::move(*name) : core::default_workspace_name();
  auto guard = co_await create_lock_->lock();
  const WorkspaceNameIndex::DropOnExit dropped{names_};
  auto renaming = workspaces::rename_workspace(*state_->host_workspace(), *host_workspace_id_,
                                               chosen);
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected("failed to rename host workspace: " + renamed.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace zinq::host
