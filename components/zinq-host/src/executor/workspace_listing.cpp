// Listing, detail, load, unload and hosts of the workspace executor.

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/require.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/host/workspace_executor.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/retention.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspacePayload;
using protocol::WorkspaceProfile;
using telemetry::field;

WorkspaceProfile default_workspace_profile(const core::WorkspaceId& id) {
  WorkspaceProfile profile;
  profile.workspace_id = id;
  profile.name = core::default_workspace_name();
  profile.kind = static_cast<protocol::WorkspaceKind>(id.kind());
  return profile;
}

bool kind_filter_matches(const std::vector<protocol::WorkspaceKind>& kinds, protocol::WorkspaceKind kind) {
  if (kinds.empty()) return kind == protocol::WorkspaceKind::Workspace || kind == protocol::WorkspaceKind::Wallet;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The names of the subdirectories of <data_dir>/workspaces; none when it cannot be listed.
std::set<std::string> workspace_directory_names(const std::filesystem::path& data_dir) {
  std::set<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "workspaces", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.insert(it->path().filename().string());
  }
  return names;
}

// The host's descriptions, as a task of its own: the handle is held by value.
asio::awaitable<HostMetadata> read_host_metadata(WorkspaceHandlePtr host) {
  auto reading = workspaces::list_workspace_metadata(*host);
  co_return co_await std::move(reading);
}

// Stops the task when the listing ends before it joined it (a throw, a cancellation), so no
// read outlives the request that wanted it. After the join the handle is empty and this does
// nothing.
template <class T>
class AbortUnjoined {
 public:
  explicit AbortUnjoined(runtime::JoinHandle<T>& task) : task_(task) {}
  AbortUnjoined(const AbortUnjoined&) = delete;
  AbortUnjoined& operator=(const AbortUnjoined&) = delete;
  ~AbortUnjoined() { task_.abort(); }

 private:
  runtime::JoinHandle<T>& task_;
};

}  // namespace

asio::awaitable<WorkspaceResponse> list_local_workspaces(std::filesystem::path data_dir, SharedNodeState state,
                                                         protocol::WorkspaceFilter filter,
                                                         std::optional<std::string> caller_did,
                                                         std::uint32_t version) {
  // The host's descriptions are read beside the candidates: neither read waits for the other.
  // The task is posted, never run at once: an executor allowed to block runs a task spawned
  // from one of its threads right there, up to its first wait, before the candidates.
  const WorkspaceHandlePtr& host_handle = state->host_workspace();
  const asio::any_io_executor beside =
      asio::require(host_handle->executor(), asio::execution::blocking.never);
  auto describing = runtime::spawn(beside, read_host_metadata(host_handle));
  const AbortUnjoined stop_describing(describing);

  // 1. Candidates: open, or with a directory; each once, sorted by IRI.
  std::map<std::string, core::WorkspaceId> candidates;
  std::vector<core::WorkspaceId> seen = co_await state->state_workspace_list();
  const auto hosted = co_await workspaces::list_hosted_workspace_ids(*state->host_workspace());
  seen.insert(seen.end(), hosted.begin(), hosted.end());
  // The open workspaces, taken once.
  std::map<core::WorkspaceId, WorkspaceHandlePtr> open_handles;
  for (auto& handle : co_await state->registry_handles()) {
    auto id = handle->workspace_id();
    open_handles.emplace(std::move(id), std::move(handle));
  }
  // The directories are listed only when a workspace that is not open asks for them.
  std::optional<std::set<std::string>> directories;
  for (const auto& id : seen) {
    if (candidates.contains(id.urn())) continue;
    bool present = open_handles.contains(id);
    if (!present) {
      if (!directories) directories = workspace_directory_names(data_dir);
      present = directories->contains(id.uuid().to_string());
    }
    if (present) candidates.emplace(id.urn(), id);
  }

  // 2. The host's descriptions, read once (again here only if the task failed, or read before a
  // candidate was registered).
  auto described = co_await describing.join();
  HostMetadata metadata;
  if (described) {
    metadata = std::move(*described);
    // The task may have read before a workspace registered while the candidates were taken;
    // reading again after them gives such a workspace the description its owner needs.
    const bool undescribed =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const auto& candidate) { return !metadata.contains(candidate.first); });
    if (undescribed) {
      const WorkspaceHandlePtr host = state->host_workspace();
      auto rereading = workspaces::list_workspace_metadata(*host);
      metadata = co_await std::move(rereading);
    }
  } else {
    ZINQ_WARN(kWorkspaceExecutorTarget, "reading the host's descriptions beside the list failed",
              field("error", described.error().to_string()));
    metadata = co_await workspaces::list_workspace_metadata(*state->host_workspace());
  }

  // 3. Parents and aliases, from the mount table read once.
  std::map<core::WorkspaceId, core::WorkspaceId> parents;
  std::map<core::WorkspaceId, std::string> aliases;
  {
    auto table = co_await state->state_mounts_read();
    for (const auto& [urn, id] : candidates) {
      for (const auto& mount : mounts_sorted_for(*table, id)) {
        parents.try_emplace(mount.source, id);
        if (mount.alias) aliases.try_emplace(mount.source, mount.alias->str());
      }
    }
    for (const auto& mount : mounts_sorted_for(*table, state->host_workspace_id())) {
      if (mount.alias) aliases.try_emplace(mount.source, mount.alias->str());
    }
  }

  std::optional<core::DidKey> caller;
  if (caller_did) {
    if (auto parsed = core::parse_did_key(*caller_did)) caller = std::move(*parsed);
  }
  const bool mine = filter.scope == protocol::WorkspaceFilterScope::Mine;

  protocol::WorkspaceListResponse list;
  list.scope = mine ? "mine" : "all";
  list.capabilities = {true, false, true};
  // 4. The profiles of the kinds asked for, each with whether the caller is among its owners.
  struct Listed {
    const core::WorkspaceId* id;
    const WorkspaceHandlePtr* open;  // null when the workspace is not open
    WorkspaceProfile profile;
    bool standing;
  };
  std::vector<Listed> listed;
  listed.reserve(candidates.size());
  for (const auto& [urn, id] : candidates) {
    auto handle = open_handles.find(id);
    const WorkspaceHandlePtr* open = handle == open_handles.end() ? nullptr : &handle->second;
    // Most descriptions decide alone; the workspace's own metadata is read only when not. A
    // description is taken once (each candidate is another workspace), so it is moved out.
    WorkspaceProfile profile;
    const bool is_open = open != nullptr;
    if (WorkspaceProfile* described = detail::deciding_description(metadata, id, is_open)) {
      profile = std::move(*described);
    } else {
      std::optional<WorkspaceProfile> found;
      if (open) {
        auto reading = detail::own_description(id, *open);
        found = co_await std::move(reading);
      }
      profile = found ? std::move(*found) : default_workspace_profile(id);
    }
    if (!kind_filter_matches(filter.kinds, profile.kind)) continue;
    const bool owner = caller && std::find(profile.owner_dids.begin(), profile.owner_dids.end(),
                                           caller->text()) != profile.owner_dids.end();
    if (owner) profile.caller_role = protocol::MemberRole::Owner;
    listed.push_back(Listed{&id, open, std::move(profile), owner});
  }

  // 5. Active in any role, for the open workspaces the caller does not own: one check of them
  // all, which keeps its answers per head of "main", so a listing asks the store again only
  // for workspaces written since.
  if (caller) {
    std::vector<const workspaces::WorkspaceHandle*> checked;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].standing || listed[i].open == nullptr) continue;
      checked.push_back(listed[i].open->get());
      rows.push_back(i);
    }
    if (!checked.empty()) {
      auto checking = workspaces::require_member_roles(std::move(checked), *caller,
                                                       workspaces::MemberRole::Reader);
      const auto members = co_await std::move(checking);
      for (std::size_t k = 0; k < rows.size(); ++k) {
        listed[rows[k]].standing = members[k].has_value();
      }
    }
  }

  // 6. The session decides who sees what: a private workspace only its owners and Active
  // members, a public one everybody (with scope Mine, its owners and members only).
  list.workspaces.reserve(listed.size());
  for (Listed& row : listed) {
    WorkspaceProfile& profile = row.profile;
    if (!row.standing) {
      if (profile.visibility != protocol::Visibility::Public) continue;
      if (mine && caller) continue;
    }
    const core::WorkspaceId& id = *row.id;
    if (auto alias = aliases.find(id); alias != aliases.end()) {
      if (auto name = core::workspace_name_from_text(alias->second)) profile.name = std::move(*name);
    }
    profile.is_active = true;
    profile.is_loaded = row.open != nullptr;
    if (auto parent = parents.find(id); parent != parents.end()) {
      profile.parent_id = parent->second;
    } else {
      profile.parent_id.reset();
    }
    list.workspaces.push_back(std::move(profile));
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::WorkspaceList{std::move(list)}}, version);
}

asio::awaitable<WorkspaceResponse> workspace_detail(SharedNodeState state,
                                                    std::optional<core::DidKey> node_identity,
                                                    core::WorkspaceId workspace_id, std::uint32_t version) {
  const HostMetadata metadata = co_await workspaces::list_workspace_metadata(*state->host_workspace());
  auto found = co_await workspace_profile_for(*state, metadata, workspace_id);
  WorkspaceProfile profile = found ? std::move(*found) : default_workspace_profile(workspace_id);

  profile.mount_count = static_cast<std::uint32_t>((co_await state->state_mounts_for(workspace_id)).size());

  const auto hosted = co_await workspaces::list_hosted_workspaces(*state->host_workspace());
  {
    auto table = co_await state->state_mounts_read();
    for (const auto& [id, record] : hosted) {
      auto it = table->find(id);
      if (it == table->end()) continue;
      const bool mounts_it = std::any_of(it->second.begin(), it->second.end(),
                                         [&](const WorkspaceMount& m) { return m.source == workspace_id; });
      if (mounts_it) {
        profile.parent_id = id;
        break;
      }
    }
  }

  auto open = co_await state->registry_get(workspace_id);
  profile.is_loaded = open.has_value();
  if (open && !profile.retention_policy) {
    profile.retention_policy = co_await workspaces::read_retention_policy(**open, workspace_id);
  }
  if (open) {
    auto members = co_await workspaces::list_workspace_members(**open);
    members = merge_owner_members(std::move(members), profile.owner_dids, node_identity);
    profile.member_count = static_cast<std::uint32_t>(members.size());
  } else {
    profile.member_count = static_cast<std::uint32_t>(profile.owner_dids.size());
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::WorkspaceDetail{std::move(profile)}}, version);
}

asio::awaitable<WorkspaceResponse> load_workspace(SharedNodeState state,
                                                  std::optional<core::DidKey> node_identity,
                                                  core::WorkspaceId workspace_id, std::uint32_t version) {
  auto opened = co_await state->registry_get_or_open(workspace_id);
  if (!opened) {
    co_return workspace_error_response(
        version, "LOAD_FAILED", "failed to load workspace " + workspace_id.urn() + ": " + opened.error().to_string());
  }
  co_return co_await workspace_detail(std::move(state), std::move(node_identity),
                                      std::move(workspace_id), version);
}

asio::awaitable<WorkspaceResponse> unload_workspace(std::filesystem::path data_dir, SharedNodeState state,
                                                    core::WorkspaceId workspace_id, std::uint32_t version) {
  const auto exists = co_await workspace_exists_locally(*state, data_dir, workspace_id);
  if (!exists) {
    co_return workspace_error_response(version, "NOT_FOUND", "workspace not hosted: " + workspace_id.urn());
  }
  // The host workspace holds the node's own graphs and stays open while the node runs.
  if (workspace_id == state->host_workspace_id()) {
    co_return workspace_error_response(version, "BAD_REQUEST", "the host workspace cannot be unloaded");
  }
  const auto removed = co_await state->registry_remove(workspace_id);
  if (removed) {
    co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Ack{}}, version);
  }
  co_return workspace_error_response(version, "NOT_LOADED", "workspace " + workspace_id.urn() + " is not loaded");
}

asio::awaitable<WorkspaceResponse> workspace_hosts(std::optional<WorkspaceCatalogHosts> catalog,
                                                   core::WorkspaceId workspace_id, std::uint32_t version) {
  std::vector<protocol::WorkspaceHosting> hosts;
  if (catalog && *catalog) hosts = co_await (*catalog)(workspace_id);
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Hosts{std::move(hosts)}}, version);
}

}  // namespace zinq::host
