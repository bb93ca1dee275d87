#include "zinq/host/workspace_executor.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>

#include <zinq/core/did_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/host/schema_services.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/runtime/mutex.hpp>
#include <zinq/runtime/spawn.hpp>
#include <zinq/security/key_hierarchy.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/membership.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/handle_builder.hpp>

#include "executor/workspace_access.hpp"

namespace zinq::host {
namespace {

using network::workspace_error_response;
using network::workspace_ok_response;
using protocol::WorkspaceOperation;
using protocol::WorkspacePayload;
using telemetry::field;
using workspaces::MemberRole;

constexpr std::string_view kNotAvailableSuffix = " is not available on this node yet";

// The variant's name as the wire writes it ("ListNamespaces").
template <class Op>
std::string_view operation_name() {
  return Op::wire().name;
}

WorkspaceResponse not_available(std::string_view operation, std::uint32_t version) {
  return workspace_error_response(version, "NOT_IMPLEMENTED",
                                  std::string(operation) + std::string(kNotAvailableSuffix));
}

}  // namespace

// ---- shared helpers

std::filesystem::path workspace_data_dir(const std::filesystem::path& data_dir,
                                         const core::WorkspaceId& id) {
  return workspace_storage_dir(data_dir, id);
}

asio::awaitable<bool> workspace_exists_locally(NodeState& state, const std::filesystem::path& data_dir,
                                               core::WorkspaceId id) {
  const auto open = co_await state.registry_get(id);
  if (open) co_return true;
  auto hosted = co_await workspaces::list_hosted_workspace_ids(*state.host_workspace());
  if (!hosted.contains(id)) co_return false;
  std::error_code ec;
  const auto status = std::filesystem::status(workspace_data_dir(data_dir, id), ec);
  co_return !ec && std::filesystem::exists(status);
}

asio::awaitable<std::optional<protocol::WorkspaceProfile>> workspace_profile_for(
    NodeState& state, const HostMetadata& host_metadata, core::WorkspaceId id) {
  auto open = co_await state.registry_get(id);
  WorkspaceHandlePtr handle;
  if (open) handle = std::move(*open);
  auto looking = detail::profile_with_handle(host_metadata, id, std::move(handle));
  co_return co_await std::move(looking);
}

namespace detail {

const protocol::WorkspaceProfile* deciding_description(const HostMetadata& host_metadata,
                                                      const core::WorkspaceId& id, bool open) {
  auto it = host_metadata.find(id.urn());
  if (it == host_metadata.end()) return nullptr;
  // A bare description (the default name, no owner) gives way to the open workspace's own.
  const bool bare =
      it->second.name == core::default_workspace_name() && it->second.owner_dids.empty();
  return bare && open ? nullptr : &it->second;
}

protocol::WorkspaceProfile* deciding_description(HostMetadata& host_metadata,
                                                 const core::WorkspaceId& id, bool open) {
  const HostMetadata& described = host_metadata;
  return const_cast<protocol::WorkspaceProfile*>(deciding_description(described, id, open));
}

asio::awaitable<std::optional<protocol::WorkspaceProfile>> profile_with_handle(const HostMetadata& host_metadata,
                                                                               const core::WorkspaceId& id,
                                                                               WorkspaceHandlePtr open) {
  const bool is_open = open != nullptr;
  const auto* described = deciding_description(host_metadata, id, is_open);
  if (described) co_return *described;
  if (!open) co_return std::nullopt;
  auto reading = own_description(id, std::move(open));
  co_return co_await std::move(reading);
}

asio::awaitable<std::optional<protocol::WorkspaceProfile>> own_description(
    core::WorkspaceId id, WorkspaceHandlePtr open) {
  auto reading = workspaces::list_workspace_metadata(*open);
  auto own = co_await std::move(reading);
  auto mine = own.find(id.urn());
  if (mine == own.end()) co_return std::nullopt;
  co_return std::move(mine->second);
}

}  // namespace detail

std::vector<workspaces::WorkspaceMember> merge_owner_members(
    std::vector<workspaces::WorkspaceMember> members, const std::vector<std::string>& owner_dids,
    const std::optional<core::DidKey>& node_identity) {
  if (node_identity &&
      std::find(owner_dids.begin(), owner_dids.end(), node_identity->text()) == owner_dids.end()) {
    std::erase_if(members, [&](const workspaces::WorkspaceMember& m) {
      return m.role == MemberRole::Owner && m.identity == *node_identity;
    });
  }
  for (const auto& owner : owner_dids) {
    const bool listed = std::any_of(members.begin(), members.end(), [&](const workspaces::WorkspaceMember& m) {
      return m.identity.text() == owner;
    });
    if (listed) continue;
    auto did = core::parse_did_key(owner);
    if (!did) continue;
    members.push_back({std::move(*did), MemberRole::Owner, workspaces::MemberState::Active});
  }
  return members;
}

namespace detail {

std::optional<core::WorkspaceId> wallet_id_of_did(std::string_view did_text) {
  auto did = core::parse_did_key(did_text);
  if (!did) return std::nullopt;
  auto key = core::decode_ed25519_multicodec(*did);
  if (!key) return std::nullopt;
  auto wallet = core::wallet_id_for_user(core::user_id_from_key(*key));
  if (!wallet) return std::nullopt;
  return std::move(*wallet);
}

}  // namespace detail

asio::awaitable<std::optional<core::WorkspaceId>> lookup_caller_wallet(NodeState& state,
                                                                       std::string_view creator_did) {
  const std::optional<core::WorkspaceId> wallet = detail::wallet_id_of_did(creator_did);
  if (!wallet) co_return std::nullopt;
  const auto listed = co_await state.state_workspace_list();
  if (std::find(listed.begin(), listed.end(), *wallet) != listed.end()) co_return *wallet;
  const auto open = co_await state.registry_get(*wallet);
  if (open) co_return *wallet;
  // The list above is memory only and starts empty with every start of the node; the hosted
  // registry is what the wallet's creation wrote before it answered, so a wallet made before a
  // restart (a crash included) is found there.
  const auto hosted = co_await workspaces::list_hosted_workspaces(*state.host_workspace());
  if (hosted.contains(*wallet)) co_return *wallet;
  co_return std::nullopt;
}

namespace detail {

bool named_owner(const HostMetadata& metadata, const core::WorkspaceId& id, std::string_view did) {
  auto it = metadata.find(id.urn());
  if (it == metadata.end()) return false;
  const auto& owners = it->second.owner_dids;
  return std::find(owners.begin(), owners.end(), did) != owners.end();
}

asio::awaitable<bool> caller_is_owner(NodeState& state, const core::WorkspaceId& id,
                                      const workspaces::WorkspaceHandle& handle,
                                      const std::optional<std::string>& did) {
  if (!did) co_return false;
  const auto metadata = co_await workspaces::list_workspace_metadata(*state.host_workspace());
  if (named_owner(metadata, id, *did)) co_return true;
  auto identity = core::parse_did_key(*did);
  if (!identity) co_return false;
  co_return co_await workspaces::is_workspace_owner(handle, *identity);
}

asio::awaitable<std::optional<WorkspaceResponse>> require_role(NodeState& state, const core::WorkspaceId& id,
                                                               const std::optional<std::string>& did,
                                                               MemberRole role, std::string_view what,
                                                               std::uint32_t version) {
  if (!did) {
    co_return workspace_error_response(version, "UNAUTHORIZED",
                                       std::string(what) + " requires an authenticated caller");
  }
  const auto metadata = co_await workspaces::list_workspace_metadata(*state.host_workspace());
  if (named_owner(metadata, id, *did)) co_return std::nullopt;
  auto handle = co_await state.registry_get_or_open(id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", workspace_not_found(id));
  auto standing = co_await workspaces::require_member_role(**handle, *did, role);
  if (!standing) co_return workspace_error_response(version, "UNAUTHORIZED", std::move(standing.error()));
  co_return std::nullopt;
}

std::optional<WorkspaceResponse> require_own_wallet(const std::optional<std::string>& did,
                                                   const core::WorkspaceId& wallet_id, std::string_view what,
                                                   std::uint32_t version) {
  if (!did) {
    return workspace_error_response(version, "UNAUTHORIZED",
                                    std::string(what) + " requires an authenticated caller");
  }
  const std::optional<core::WorkspaceId> own = wallet_id_of_did(*did);
  if (own && *own == wallet_id) return std::nullopt;
  return workspace_error_response(version, "UNAUTHORIZED",
                                  "wallet " + wallet_id.urn() + " is not the caller's wallet");
}

asio::awaitable<std::optional<WorkspaceResponse>> require_mount_child(NodeState& state,
                                                                      const std::optional<std::string>& did,
                                                                      const core::WorkspaceId& wallet,
                                                                      const core::WorkspaceId& child,
                                                                      std::uint32_t version) {
  auto hosted = co_await workspaces::list_hosted_workspaces(*state.host_workspace());
  if (!hosted.contains(wallet) || !hosted.contains(child)) co_return std::nullopt;
  co_return co_await require_role(state, child, did, MemberRole::Reader, "workspace mount", version);
}

}  // namespace detail

// ---- creation

namespace {

// The names and kinds the metadata listing reports, or the read's failure.
asio::awaitable<std::expected<WorkspaceNameIndex::Names, std::string>> read_workspace_names(
    const workspaces::WorkspaceHandle& host) {
  auto reading = workspaces::read_workspace_metadata(host);
  auto described = co_await std::move(reading);
  if (!described) co_return std::unexpected(std::move(described.error()));
  WorkspaceNameIndex::Names names;
  for (const auto& [ws, profile] : *described) {
    names.insert(WorkspaceNameIndex::key(profile.name, profile.kind));
  }
  co_return names;
}

}  // namespace

WorkspaceNameIndex::WorkspaceNameIndex() : WorkspaceNameIndex(Reader(read_workspace_names)) {}

WorkspaceNameIndex::WorkspaceNameIndex(Reader reader) : reader_(std::move(reader)) {}

std::pair<int, std::string> WorkspaceNameIndex::key(const core::WorkspaceName& name,
                                                    protocol::WorkspaceKind kind) {
  return {static_cast<int>(kind), name.str()};
}

std::optional<bool> WorkspaceNameIndex::taken(const core::WorkspaceName& name,
                                              protocol::WorkspaceKind kind) const {
  std::lock_guard lock(mu_);
  if (!names_) return std::nullopt;
  return names_->contains(key(name, kind));
}

std::uint64_t WorkspaceNameIndex::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void WorkspaceNameIndex::install(std::uint64_t generation, Names names) {
  std::lock_guard lock(mu_);
  if (generation == generation_) names_ = std::move(names);
}

void WorkspaceNameIndex::add(const core::WorkspaceName& name,
                             protocol::WorkspaceKind registered_kind) {
  // The registration writes a class for a wallet and a host root only: the listing reads any
  // other kind back as a plain workspace.
  protocol::WorkspaceKind listed = protocol::WorkspaceKind::Workspace;
  if (auto class_iri = workspaces::workspace_kind_class_iri(registered_kind)) {
    listed = workspaces::workspace_kind_from_class_iri(*class_iri);
  }
  std::lock_guard lock(mu_);
  if (names_) names_->insert(key(name, listed));
}

void WorkspaceNameIndex::drop() {
  std::lock_guard lock(mu_);
  ++generation_;
  names_.reset();
}

namespace creation {

// What a creation laid down, undone when a later step fails: the directory and the keys.
struct CreationUndo {
  NodeState& state;
  std::filesystem::path directory;
  core::WorkspaceId id;
  // Set once the wallet's write began: a key never written removes nothing.
  std::optional<WorkspaceHandlePtr> wallet;
  bool host_key = false;

  asio::awaitable<void> run() {
    if (host_key) {
      if (auto removed = co_await workspaces::keyring_remove_workspace_key(*state.host_workspace(), id); !removed) {
        ZINQ_WARN(kWorkspaceExecutorTarget, "failed to remove the key of an abandoned workspace",
                  field("workspace", id.urn()), field("error", removed.error()));
      }
    }
    if (wallet) {
      if (auto removed = co_await workspaces::keyring_remove_workspace_key(**wallet, id); !removed) {
        ZINQ_WARN(kWorkspaceExecutorTarget, "failed to remove the key of an abandoned workspace",
                  field("workspace", id.urn()), field("error", removed.error()));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
    if (ec) {
      ZINQ_WARN(kWorkspaceExecutorTarget, "failed to remove the directory of an abandoned workspace",
                field("workspace", id.urn()), field("error", ec.message()));
    }
  }
};

// The key into the wallet's keyring, its arguments held by value so that it can run as a task
// of its own beside genesis; the copy of the key is wiped once written.
asio::awaitable<std::expected<void, std::string>> store_in_wallet(
    WorkspaceHandlePtr wallet, core::WorkspaceId id, workspaces::WorkspaceMasterKey key) {
  auto storing = workspaces::keyring_store_workspace_key(*wallet, id, key);
  auto stored = co_await std::move(storing);
  key.wipe();
  co_return stored;
}

using WalletWrite = runtime::JoinHandle<std::expected<void, std::string>>;

// Takes back a creation that failed on an exception after the wallet's write began: waits for
// that write, whatever it did, then removes the key (a key never written removes nothing) and
// the directory. Creations stay locked out until then, so that none runs beside the undo. Its
// arguments are held by value: when the creating coroutine is being cancelled and cannot wait
// itself, a task of its own on `beside` finishes the job.
asio::awaitable<void> abandon_creation(WalletWrite write, SharedNodeState state,
                                       std::filesystem::path directory, core::WorkspaceId id,
                                       WorkspaceHandlePtr wallet, runtime::MutexGuard guard,
                                       asio::any_io_executor beside, bool own_task) {
  bool stopped = false;
  try {
    if (write.valid()) {
      auto joining = write.join();
      (void)co_await std::move(joining);
    }
    CreationUndo undo{*state, directory, id};
    undo.wallet = wallet;
    auto undoing = undo.run();
    co_await std::move(undoing);
  } catch (...) {
    if (own_task) throw;
    stopped = true;
  }
  if (stopped) {
    // The undo runs again from its start: removing what is already gone does nothing.
    runtime::spawn_detached(beside,
                            abandon_creation(std::move(write), std::move(state),
                                             std::move(directory), std::move(id),
                                             std::move(wallet), std::move(guard), beside, true));
  }
}

}  // namespace creation

asio::awaitable<WorkspaceResponse> create_workspace(std::filesystem::path data_dir, SharedNodeState state,
                                                    core::DidKey node_identity, std::string requested_name,
                                                    protocol::WorkspaceKind workspace_type,
                                                    std::optional<std::string> creator_did,
                                                    std::shared_ptr<runtime::AsyncMutex> create_lock,
                                                    std::uint32_t version,
                                                    std::shared_ptr<WorkspaceNameIndex> names) {
  (void)node_identity;  // the node only has to be running; the creator acts
  if (workspace_type == protocol::WorkspaceKind::Wallet) {
    co_return workspace_error_response(version, "BAD_REQUEST",
                                       "wallet creation must use the zinq/wallet/1 protocol");
  }
  if (!creator_did) {
    co_return workspace_error_response(version, "UNAUTHORIZED",
                                       "workspace creation requires an authenticated caller");
  }
  const std::string creator_text = *creator_did;
  auto name = core::workspace_name_from_text(requested_name);
  if (!name) co_return workspace_error_response(version, "BAD_REQUEST", name.error().to_string());

  // From the name check to the registration, one creation at a time: a second creation of the
  // name must see the first one's registration.
  auto guard = co_await create_lock->lock();

  const WorkspaceHandlePtr& host = state->host_workspace();
  std::optional<bool> taken;
  if (names) taken = names->taken(*name, workspace_type);
  if (!taken && names) {
    const std::uint64_t generation = names->generation();
    auto reading = names->reader()(*host);
    auto read = co_await std::move(reading);
    if (read) {
      taken = read->contains(WorkspaceNameIndex::key(*name, workspace_type));
      names->install(generation, std::move(*read));
    } else {
      ZINQ_WARN(kWorkspaceExecutorTarget, "reading the names for the name check failed",
                field("error", read.error()));
    }
  }
  if (!taken) {
    // No index, or its read failed: the check reads the descriptions for this creation alone.
    const auto metadata = co_await workspaces::list_workspace_metadata(*host);
    taken = std::any_of(metadata.begin(), metadata.end(), [&](const auto& described) {
      return described.second.name == *name && described.second.kind == workspace_type;
    });
  }
  if (*taken) {
    co_return workspace_error_response(
        version, "CONFLICT",
        "a workspace named \"" + name->str() + "\" already exists on this node");
  }
  const auto& factory = state->zivurerav_factory();
  if (!factory) {
    co_return workspace_error_response(version, "INTERNAL",
                                       "zivurerav factory not configured \u2014 cannot create workspace");
  }

  // The wallet first, so a creator without one leaves nothing behind.
  auto wallet_id = co_await lookup_caller_wallet(*state, creator_text);
  if (!wallet_id) {
    co_return workspace_error_response(
        version, "PRECONDITION_FAILED",
        "no wallet found for " + creator_text + " \u2014 create a wallet before creating workspaces");
  }
  auto wallet = co_await state->registry_get_or_open(*wallet_id);
  if (!wallet) {
    const std::string error = wallet.error().to_string();
    ZINQ_WARN(kWorkspaceExecutorTarget, "cannot load wallet workspace for WMK storage",
              field("wallet", wallet_id->urn()), field("error", error));
    co_return workspace_error_response(version, "PRECONDITION_FAILED",
                                       "wallet " + wallet_id->urn() + " could not be loaded: " + error +
                                           " \u2014 the wallet may need to be re-created on this node");
  }
  // lookup_caller_wallet decoded it already.
  const core::DidKey creator = core::parse_did_key(creator_text).value();

  workspaces::WorkspaceMasterKey master_key = security::generate_workspace_master_key();
  const core::WorkspaceId id = core::new_workspace_id();
  const auto directory = workspace_data_dir(data_dir, id);
  // The wallet's copy of the key is written beside genesis: the two touch different
  // workspaces, and each waits on its own disk syncs. A crash between them leaves a key in the
  // wallet for a workspace that is nowhere, as a crash before the registration leaves one for
  // a workspace the node does not list; the wallet itself is whole either way. Posted, never
  // run at once, so that genesis starts without waiting for the write's first step.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::any_io_executor beside = asio::require(here, asio::execution::blocking.never);
  auto wallet_write = runtime::spawn(beside, creation::store_in_wallet(*wallet, id, master_key));

  // Genesis's handle becomes the workspace's loaded one once the workspace is registered (the
  // bouncer adopts it), instead of a second open reading back what genesis just wrote. Until
  // then nothing else holds it, and it goes before any undo removes the directory under it.
  WorkspaceHandlePtr genesis;
  std::optional<std::string> failure;
  std::exception_ptr thrown;
  std::optional<creation::WalletWrite::Result> joined;
  try {
    workspaces::WorkspaceHandleBuilder builder{
        name->str(),
        workspace_type,
        id,
        master_key,
        custodian_client::workspace_crypto_for(*factory, master_key, id),
        directory,
        creator};
    auto building = workspaces::build_workspace_handle(host->executor(), std::move(builder));
    auto built = co_await std::move(building);
    if (built) {
      built->master_key.wipe();
      genesis = std::move(built->handle);
    } else {
      failure = std::move(built.error());
    }
    auto joining = wallet_write.join();
    joined = co_await std::move(joining);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // The wallet's write may still be running: it is waited for and undone with the directory
    // before the failure goes on, never left to land a key for a workspace that is not there.
    master_key.wipe();
    genesis.reset();
    auto abandoning = creation::abandon_creation(std::move(wallet_write), state, directory, id,
                                                 *wallet, std::move(guard), beside, false);
    co_await std::move(abandoning);
    std::rethrow_exception(thrown);
  }

  // Either failing undoes both: the directory genesis made and the key the wallet may hold,
  // whatever its write did (a write that failed or threw may have landed in part).
  creation::CreationUndo undo{*state, directory, id};
  undo.wallet = *wallet;
  if (!failure && !(*joined && **joined)) {
    failure = *joined ? std::move((*joined)->error()) : joined->error().to_string();
  }
  if (failure) {
    master_key.wipe();
    genesis.reset();
    co_await undo.run();
    co_return workspace_error_response(version, "INTERNAL", std::move(*failure));
  }
  // The host's copy of the key and the registration share one write of the host workspace;
  // when that write fails they are written one after the other, each failure answered as
  // before.
  const core::WorkspaceKind kind = protocol::to_core(workspace_type);
  auto together = register_workspace_with_key(*state, creator, id, name->str(), *wallet_id, kind,
                                              master_key);
  const bool written_together = co_await std::move(together);
  if (!written_together) {
    auto in_host = co_await workspaces::keyring_store_workspace_key(*host, id, master_key);
    master_key.wipe();
    if (!in_host) {
      undo.host_key = true;  // a partly landed write is removed as well
      genesis.reset();
      co_await undo.run();
      co_return workspace_error_response(version, "INTERNAL", std::move(in_host.error()));
    }
    co_await register_workspace_metadata(*state, creator, id, name->str(), *wallet_id, kind);
  }
  master_key.wipe();
  if (names) {
    // The step-by-step registration does not tell whether the description landed: the next
    // check reads the descriptions again rather than trust a name that may not be there.
    if (written_together) {
      names->add(*name, workspace_type);
    } else {
      names->drop();
    }
  }
  guard.unlock();

  // A request for the new workspace between the unlock and here may still load it from disk;
  // one live handle either way, since the bouncer keeps the first and drops genesis's.
  auto opening = state->registry_get_or_open(id, std::move(genesis));
  auto opened = co_await std::move(opening);
  if (!opened) {
    ZINQ_WARN(kWorkspaceExecutorTarget, "workspace created but failed to load into runtime",
              field("workspace", id.urn()), field("error", opened.error().to_string()));
  }

  protocol::WorkspaceProfile profile;
  profile.workspace_id = id;
  profile.name = *name;
  profile.kind = workspace_type;
  profile.visibility = protocol::Visibility::Private;
  profile.owner_dids = {creator_text};
  profile.caller_role = protocol::MemberRole::Owner;
  profile.member_count = 1;
  profile.is_active = false;
  profile.is_loaded = opened.has_value();
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Created{std::move(profile)}}, version);
}

// ---- members

asio::awaitable<WorkspaceResponse> list_members(SharedNodeState state, std::optional<core::DidKey> node_identity,
                                                core::WorkspaceId workspace_id, std::uint32_t version) {
  auto handle = co_await state->registry_get_or_open(workspace_id);
  if (!handle) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(workspace_id));
  auto members = co_await workspaces::list_workspace_members(**handle);
  const auto metadata = co_await workspaces::list_workspace_metadata(*state->host_workspace());
  if (auto it = metadata.find(workspace_id.urn()); it != metadata.end()) {
    members = merge_owner_members(std::move(members), it->second.owner_dids, node_identity);
  }
  std::vector<protocol::MemberEntry> entries;
  entries.reserve(members.size());
  for (const auto& m : members) {
    entries.push_back({m.identity.text(), std::string(workspaces::member_role_name(m.role)),
                       std::string(workspaces::member_state_name(m.state))});
  }
  co_return workspace_ok_response(WorkspacePayload{WorkspacePayload::Members{std::move(entries)}}, version);
}

// ---- the executor

// The workspaces a Load pulls now. Two pulls of one workspace would store its blocks twice and
// race to register the copy.
struct HostWorkspaceExecutor::PullsUnderWay {
  // Gives the claim back however the pull ends.
  struct Claim {
    ~Claim() { pulls->release(workspace); }
    std::shared_ptr<PullsUnderWay> pulls;
    core::WorkspaceId workspace;
  };
  // False when a pull of the workspace is under way already.
  bool claim(const core::WorkspaceId& workspace) {
    std::lock_guard lock(mu);
    if (std::find(pulling.begin(), pulling.end(), workspace) != pulling.end()) return false;
    pulling.push_back(workspace);
    return true;
  }
  void release(const core::WorkspaceId& workspace) {
    std::lock_guard lock(mu);
    std::erase(pulling, workspace);
  }

  std::mutex mu;
  std::vector<core::WorkspaceId> pulling;  // guarded by mu
};

asio::awaitable<std::optional<WorkspaceResponse>> HostWorkspaceExecutor::pull_for_load(
    core::WorkspaceId workspace, std::uint32_t version) {
  if (!pulls_->claim(workspace)) {
    co_return workspace_error_response(version, "PULL_FAILED",
                                       "a pull of workspace " + workspace.urn() +
                                           " is under way: load it again once it ends");
  }
  const PullsUnderWay::Claim claim{pulls_, workspace};
  // A pull that ended between the caller's look and the claim brought the workspace here.
  auto looking = workspace_exists_locally(*state_, data_dir_, workspace);
  if (co_await std::move(looking)) co_return std::nullopt;
  // A pulled workspace is registered with the name it came with.
  const WorkspaceNameIndex::DropOnExit dropped{names_};
  auto pulling = pull_workspace_for_load(data_dir_, state_, pull_, workspace, version);
  co_return co_await std::move(pulling);
}

HostWorkspaceExecutor::HostWorkspaceExecutor(std::filesystem::path data_dir, SharedNodeState state,
                                             std::shared_ptr<const node_identity::Identity> node_identity,
                                             std::optional<WorkspaceCatalogHandle> catalog,
                                             std::optional<core::WorkspaceId> host_workspace_id,
                                             ReplicaDeleteServices replicas,
                                             WorkspacePullServices pull)
    : data_dir_(std::move(data_dir)),
      state_(std::move(state)),
      node_identity_(std::move(node_identity)),
      catalog_(std::move(catalog)),
      host_workspace_id_(std::move(host_workspace_id)),
      replicas_(std::move(replicas)),
      pull_(std::move(pull)),
      pulls_(std::make_shared<PullsUnderWay>()) {
  if (node_identity_) {
    if (auto did = core::parse_did_key(node_identity_->did())) node_did_ = std::move(*did);
  }
}

asio::awaitable<WorkspaceResponse> HostWorkspaceExecutor::execute(protocol::WorkspaceRequest request,
                                                                  network::RequestCaller caller) {
  // A named caller, moved in: g++ 12 destroys a braced temporary handed by value to a coroutine
  // inside a co_await twice (its strings were freed once by the callee's frame and again here).
  WorkspaceCaller who{std::move(caller.did), std::move(caller.peer)};
  co_return co_await execute_workspace_operation(std::move(request), std::move(who));
}

bool HostWorkspaceExecutor::is_operator(const WorkspaceCaller& caller) const {
  if (!node_identity_) return false;
  if (caller.did && *caller.did == node_identity_->did()) return true;
  return caller.peer && *caller.peer == node_identity_->node_id();
}

asio::awaitable<bool> HostWorkspaceExecutor::replica_delete_allowed(
    const WorkspaceCaller& caller, const core::WorkspaceId& workspace) {
  if (caller.did || !caller.peer || !catalog_ || !catalog_->hosts_of) co_return false;
  if (node_identity_ && *caller.peer == node_identity_->node_id()) co_return false;
  auto sourcing = workspace_peer_sources(*state_, workspace);
  const auto sources = co_await std::move(sourcing);
  if (std::find(sources.begin(), sources.end(), *caller.peer) == sources.end()) co_return false;
  auto listing = catalog_->hosts_of(workspace);
  const auto hosts = co_await std::move(listing);
  co_return std::any_of(hosts.begin(), hosts.end(), [&](const protocol::WorkspaceHosting& host) {
    return host.node_id == *caller.peer;
  });
}

asio::awaitable<WorkspaceResponse> HostWorkspaceExecutor::execute_workspace_operation(
    protocol::WorkspaceRequest request, WorkspaceCaller caller) {
  const std::uint32_t version = request.version;
  WorkspaceOperation operation = std::move(request.operation);
  request.session_token.reset();
  const auto& did = caller.did;

  // A DID field that is no did:key is refused before anything else, node identity or not.
  auto bad_did = [&](const std::string& text, std::string_view label) -> std::optional<WorkspaceResponse> {
    auto parsed = core::parse_did_key(text);
    if (parsed) return std::nullopt;
    return workspace_error_response(version, "BAD_REQUEST",
                                    "invalid " + std::string(label) + " DID: " + parsed.error().to_string());
  };

  auto reader_check = [&](const core::WorkspaceId& id, std::string_view what) {
    return detail::require_role(*state_, id, did, MemberRole::Reader, what, version);
  };

  using Op = WorkspaceOperation;
  if (auto* list = std::get_if<Op::List>(&operation.value)) {
    auto listing = list_local_workspaces(data_dir_, state_, std::move(list->filter), did, version);
    co_return co_await std::move(listing);
  }
  if (auto* info = std::get_if<Op::Info>(&operation.value)) {
    const auto exists = co_await workspace_exists_locally(*state_, data_dir_, info->workspace_id);
    if (!exists) {
      co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(info->workspace_id));
    }
    if (auto refused = co_await reader_check(info->workspace_id, "workspace info")) co_return std::move(*refused);
    co_return co_await workspace_detail(state_, node_did_, info->workspace_id, version);
  }
  if (auto* create = std::get_if<Op::Create>(&operation.value)) {
    if (!node_did_) {
      co_return workspace_error_response(version, "INTERNAL", "workspace create requires a running node daemon");
    }
    // The creator is the session's DID; a DID the request carries is not used.
    auto creating = create_workspace(data_dir_, state_, *node_did_, std::move(create->name),
                                     create->workspace_type, did, create_lock_, version, names_);
    auto response = co_await std::move(creating);
    if (catalog_ && catalog_->upsert) {
      if (const auto* ok = std::get_if<protocol::WorkspaceResult::Ok>(&response.result.value)) {
        if (const auto* created = std::get_if<WorkspacePayload::Created>(&ok->value.value)) {
          auto announcing = catalog_->upsert(created->value);
          co_await std::move(announcing);
        }
      }
    }
    co_return response;
  }
  if (auto* members = std::get_if<Op::Members>(&operation.value)) {
    if (auto refused = co_await reader_check(members->workspace_id, "workspace members")) co_return std::move(*refused);
    co_return co_await list_members(state_, node_did_, members->workspace_id, version);
  }
  if (auto* load = std::get_if<Op::Load>(&operation.value)) {
    const auto exists = co_await workspace_exists_locally(*state_, data_dir_, load->workspace_id);
    if (!exists) {
      // Any authenticated caller makes the node fetch it, reader of it or not: the membership
      // is the copy's and can be read only once the copy is here. The check below then runs
      // on the copy, so a stranger's Load brings the copy here and gives the stranger nothing.
      if (!did) {
        co_return workspace_error_response(version, "UNAUTHORIZED",
                                           "workspace load requires an authenticated caller");
      }
      auto pulling = pull_for_load(load->workspace_id, version);
      if (auto failed = co_await std::move(pulling)) co_return std::move(*failed);
    }
    if (auto refused = co_await reader_check(load->workspace_id, "workspace load")) co_return std::move(*refused);
    co_return co_await load_workspace(state_, node_did_, load->workspace_id, version);
  }
  if (auto* unload = std::get_if<Op::Unload>(&operation.value)) {
    if (!is_operator(caller)) {
      const auto exists = co_await workspace_exists_locally(*state_, data_dir_, unload->workspace_id);
      if (!exists) {
        co_return workspace_error_response(version, "NOT_FOUND", "workspace not hosted: " + unload->workspace_id.urn());
      }
      if (auto refused = co_await detail::require_role(*state_, unload->workspace_id, did, MemberRole::Admin,
                                                       "workspace unload", version)) {
        co_return std::move(*refused);
      }
    }
    co_return co_await unload_workspace(data_dir_, state_, unload->workspace_id, version);
  }
  if (auto* hosts = std::get_if<Op::Hosts>(&operation.value)) {
    if (auto refused = co_await reader_check(hosts->workspace_id, "workspace hosts")) co_return std::move(*refused);
    std::optional<WorkspaceCatalogHosts> hosts_of;
    if (catalog_ && catalog_->hosts_of) hosts_of = catalog_->hosts_of;
    co_return co_await workspace_hosts(std::move(hosts_of), hosts->workspace_id, version);
  }
  if (auto* mount = std::get_if<Op::Mount>(&operation.value)) {
    if (auto refused = detail::require_own_wallet(did, mount->wallet_id, "workspace mount", version)) {
      co_return std::move(*refused);
    }
    if (auto refused = co_await detail::require_mount_child(*state_, did, mount->wallet_id, mount->child_workspace_id, version)) {
      co_return std::move(*refused);
    }
    co_return co_await mount_workspace(state_, version, mount->wallet_id, mount->child_workspace_id);
  }
  if (auto* unmount = std::get_if<Op::Unmount>(&operation.value)) {
    if (auto refused = detail::require_own_wallet(did, unmount->wallet_id, "workspace unmount", version)) {
      co_return std::move(*refused);
    }
    if (auto refused = co_await detail::require_mount_child(*state_, did, unmount->wallet_id, unmount->child_workspace_id, version)) {
      co_return std::move(*refused);
    }
    co_return co_await unmount_workspace(data_dir_, state_, version, unmount->wallet_id, unmount->child_workspace_id);
  }
  if (auto* list_mounts = std::get_if<Op::ListMounts>(&operation.value)) {
    const auto exists = co_await workspace_exists_locally(*state_, data_dir_, list_mounts->workspace_id);
    if (!exists) {
      co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(list_mounts->workspace_id));
    }
    if (auto refused = co_await reader_check(list_mounts->workspace_id, "workspace list-mounts")) {
      co_return std::move(*refused);
    }
    co_return co_await list_mount_entries(state_, version, list_mounts->workspace_id);
  }
  if (auto* tree = std::get_if<Op::Tree>(&operation.value)) {
    const auto exists = co_await workspace_exists_locally(*state_, data_dir_, tree->workspace_id);
    if (!exists) {
      co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(tree->workspace_id));
    }
    if (auto refused = co_await reader_check(tree->workspace_id, "workspace tree")) co_return std::move(*refused);
    co_return co_await build_workspace_tree(state_, version, tree->workspace_id);
  }

  // The operations built elsewhere: their preconditions hold here already.
  if (auto* invite = std::get_if<Op::Invite>(&operation.value)) {
    if (auto refused = bad_did(invite->invitee_did, "invitee")) co_return std::move(*refused);
  }
  if (const std::string* target = std::visit(
          [](auto& op) -> const std::string* {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, Op::Suspend> || std::is_same_v<T, Op::Reactivate> ||
                          std::is_same_v<T, Op::Revoke>) {
              return &op.target_did;
            } else {
              return nullptr;
            }
          },
          operation.value)) {
    if (auto refused = bad_did(*target, "target")) co_return std::move(*refused);
  }
  const std::string_view identity_message = std::visit(
      [](const auto& op) -> std::string_view {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::Delete>) return "workspace delete requires node identity";
        if constexpr (std::is_same_v<T, Op::Invite>) return "workspace invite requires node identity";
        if constexpr (std::is_same_v<T, Op::AcceptInvite>) return "workspace accept-invite requires node identity";
        if constexpr (std::is_same_v<T, Op::DeclineInvite>) return "workspace decline-invite requires node identity";
        if constexpr (std::is_same_v<T, Op::Suspend>) return "workspace suspend requires node identity";
        if constexpr (std::is_same_v<T, Op::Reactivate>) return "workspace reactivate requires node identity";
        if constexpr (std::is_same_v<T, Op::Revoke>) return "workspace revoke requires node identity";
        if constexpr (std::is_same_v<T, Op::RotateKey>) return "workspace rotate-key requires node identity";
        return {};
      },
      operation.value);
  if (!identity_message.empty() && !node_did_) {
    co_return workspace_error_response(version, "INTERNAL", std::string(identity_message));
  }

  // The membership operations: the session's DID acts.
  auto acting = [&](std::string_view what) -> std::expected<core::DidKey, WorkspaceResponse> {
    if (!did) {
      return std::unexpected(workspace_error_response(version, "UNAUTHORIZED",
                                                      std::string(what) + " requires an authenticated caller"));
    }
    auto parsed = core::parse_did_key(*did);
    if (!parsed) {
      return std::unexpected(
          workspace_error_response(version, "UNAUTHORIZED", "invalid caller DID: " + parsed.error().to_string()));
    }
    return std::move(*parsed);
  };
  if (auto* invite = std::get_if<Op::Invite>(&operation.value)) {
    auto actor = acting("workspace invite");
    if (!actor) co_return std::move(actor.error());
    co_return co_await invite_workspace_member(state_, invite->workspace_id, std::move(*actor),
                                               core::parse_did_key(invite->invitee_did).value(),
                                               std::move(invite->role), version);
  }
  const bool accepting = std::holds_alternative<Op::AcceptInvite>(operation.value);
  if (accepting || std::holds_alternative<Op::DeclineInvite>(operation.value)) {
    const core::WorkspaceId id = accepting ? std::get<Op::AcceptInvite>(operation.value).workspace_id
                                           : std::get<Op::DeclineInvite>(operation.value).workspace_id;
    // A session answers its own invitation; without one only the node's operator may, for the
    // node identity's own membership, and no wallet is touched.
    std::optional<core::DidKey> identity;
    if (did || !is_operator(caller)) {
      auto actor = acting(accepting ? "workspace accept-invite" : "workspace decline-invite");
      if (!actor) co_return std::move(actor.error());
      identity = std::move(*actor);
    } else {
      identity = *node_did_;
    }
    co_return co_await answer_workspace_invite(state_, id, accepting, std::move(*identity), did, version);
  }
  std::optional<workspaces::MemberAction> action;
  const core::WorkspaceId* member_workspace = nullptr;
  const std::string* member_target = nullptr;
  std::string_view member_what;
  if (auto* op = std::get_if<Op::Suspend>(&operation.value)) {
    action = workspaces::MemberAction::Suspend;
    member_workspace = &op->workspace_id;
    member_target = &op->target_did;
    member_what = "workspace suspend";
  } else if (auto* op = std::get_if<Op::Reactivate>(&operation.value)) {
    action = workspaces::MemberAction::Reactivate;
    member_workspace = &op->workspace_id;
    member_target = &op->target_did;
    member_what = "workspace reactivate";
  } else if (auto* op = std::get_if<Op::Revoke>(&operation.value)) {
    action = workspaces::MemberAction::Revoke;
    member_workspace = &op->workspace_id;
    member_target = &op->target_did;
    member_what = "workspace revoke";
  }
  if (action) {
    auto actor = acting(member_what);
    if (!actor) co_return std::move(actor.error());
    co_return co_await change_workspace_member(state_, *member_workspace, *action, std::move(*actor),
                                               core::parse_did_key(*member_target).value(), version);
  }


  // The workspace as a whole.
  if (auto* owner = std::get_if<Op::Owner>(&operation.value)) {
    if (auto refused = co_await reader_check(owner->workspace_id, "workspace owner")) co_return std::move(*refused);
    co_return co_await workspace_owner_did(state_, owner->workspace_id, version);
  }
  auto admin_check = [&](const core::WorkspaceId& id,
                         std::string_view what) -> asio::awaitable<std::optional<WorkspaceResponse>> {
    const auto exists = co_await workspace_exists_locally(*state_, data_dir_, id);
    if (!exists) co_return workspace_error_response(version, "NOT_FOUND", detail::workspace_not_found(id));
    co_return co_await detail::require_role(*state_, id, did, MemberRole::Admin, what, version);
  };
  if (auto* rename = std::get_if<Op::Rename>(&operation.value)) {
    if (auto refused = co_await admin_check(rename->workspace_id, "workspace rename")) co_return std::move(*refused);
    // Under the creation lock: a creation between the write and the drop would check its name
    // against the index from before the rename. The guard is destroyed first, so the index is
    // dropped before the lock is let go.
    auto guard = co_await create_lock_->lock();
    const WorkspaceNameIndex::DropOnExit dropped{names_};
    auto renaming = rename_hosted_workspace(state_, rename->workspace_id,
                                            std::move(rename->new_name), version);
    co_return co_await std::move(renaming);
  }
  if (auto* retention = std::get_if<Op::SetRetention>(&operation.value)) {
    if (auto refused = co_await admin_check(retention->workspace_id, "workspace set-retention")) {
      co_return std::move(*refused);
    }
    co_return co_await set_workspace_retention(state_, retention->workspace_id, std::move(retention->policy), version);
  }
  // Namespaces: reads need Reader, writes Writer.
  const core::WorkspaceId* namespace_workspace = std::visit(
      [](auto& op) -> const core::WorkspaceId* {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Op::ListNamespaces> || std::is_same_v<T, Op::ScanNamespaces> ||
                      std::is_same_v<T, Op::NamespaceStats> || std::is_same_v<T, Op::SetNamespace> ||
                      std::is_same_v<T, Op::ApplyNamespaces> || std::is_same_v<T, Op::DeleteNamespace>) {
          return &op.workspace_id;
        } else {
          return nullptr;
        }
      },
      operation.value);
  if (namespace_workspace != nullptr) {
    const core::WorkspaceId id = *namespace_workspace;
    const bool reads = std::holds_alternative<Op::ListNamespaces>(operation.value) ||
                       std::holds_alternative<Op::ScanNamespaces>(operation.value) ||
                       std::holds_alternative<Op::NamespaceStats>(operation.value);
    if (auto refused = co_await detail::require_role(*state_, id, did, reads ? MemberRole::Reader : MemberRole::Writer,
                                                     "workspace namespaces", version)) {
      co_return std::move(*refused);
    }
    if (std::holds_alternative<Op::ListNamespaces>(operation.value)) {
      co_return co_await list_workspace_namespaces(state_, id, version);
    }
    if (std::holds_alternative<Op::ScanNamespaces>(operation.value)) {
      co_return co_await scan_workspace_namespaces(state_, id, version);
    }
    if (std::holds_alternative<Op::NamespaceStats>(operation.value)) {
      co_return co_await workspace_namespace_stats(state_, id, version);
    }
    co_return co_await write_workspace_namespaces(state_, std::move(operation), version);
  }
  if (auto* rotate = std::get_if<Op::RotateKey>(&operation.value)) {
    co_return co_await rotate_hosted_workspace_key(state_, rotate->workspace_id, did, version);
  }
  if (auto* del = std::get_if<Op::Delete>(&operation.value)) {
    const core::WorkspaceId id = del->workspace_id;
    if (co_await replica_delete_allowed(caller, id)) {
      ZINQ_INFO(kWorkspaceExecutorTarget, "deleting replica at the request of a host",
                field("workspace_id", id.urn()), field("node_id", caller.peer->did()));
      // The copy alone goes: the blocks may be the origin's, in a custodian both nodes share.
      std::optional<WorkspaceNameIndex::DropOnExit> dropped(std::in_place, names_);
      auto removing = remove_held_workspace(data_dir_, state_, id, version, /*drop_blocks=*/false);
      auto removed = co_await std::move(removing);
      dropped.reset();
      const bool gone = std::holds_alternative<protocol::WorkspaceResult::Ok>(removed.result.value);
      if (gone && catalog_->forget) {
        auto forgetting = catalog_->forget(id);
        co_await std::move(forgetting);
      }
      co_return removed;
    }
    // Only a workspace that began here, held here and deleted by its Owner, goes on to its
    // other hosts: an orphan the operator clears was never this node's to speak for, and the
    // origin would refuse a replica's word (the Owner's delete of a replica drops that copy).
    const bool held = co_await workspace_exists_locally(*state_, data_dir_, id);
    auto sourcing = workspace_peer_sources(*state_, id);
    const bool replica = !(co_await std::move(sourcing)).empty();
    // Deleting this copy alone leaves the blocks: the origin keeps the workspace and may share
    // this node's custodian.
    std::optional<WorkspaceNameIndex::DropOnExit> dropped(std::in_place, names_);
    auto deleting = delete_hosted_workspace_dir(data_dir_, state_, id, did, is_operator(caller),
                                                version, /*drop_blocks=*/!replica);
    auto response = co_await std::move(deleting);
    dropped.reset();
    if (held && !replica &&
        std::holds_alternative<protocol::WorkspaceResult::Ok>(response.result.value)) {
      std::optional<core::NodeId> self;
      if (node_identity_) self = node_identity_->node_id();
      auto telling = propagate_workspace_delete(replicas_, std::move(self), id);
      (void)co_await std::move(telling);
    }
    co_return response;
  }

  // The schema operations: the services check the caller themselves. Each call is made into a
  // local before it is awaited, its arguments named.
  if (auto* shapes = std::get_if<Op::ListShapes>(&operation.value)) {
    std::optional<core::BranchRef> branch = std::move(shapes->branch_ref);
    auto listing = shacl_list_shapes(*state_, shapes->workspace_id, std::move(branch), std::nullopt,
                                     did, version);
    co_return co_await std::move(listing);
  }
  if (auto* shape = std::get_if<Op::GetShape>(&operation.value)) {
    std::optional<core::BranchRef> branch = std::move(shape->branch_ref);
    std::optional<std::string> iri = std::move(shape->shape_iri);
    auto getting = shacl_list_shapes(*state_, shape->workspace_id, std::move(branch), std::move(iri),
                                     did, version);
    co_return co_await std::move(getting);
  }
  if (auto* ontologies = std::get_if<Op::ListOntologies>(&operation.value)) {
    std::optional<core::BranchRef> branch = std::move(ontologies->branch_ref);
    auto listing = ontology_list(*state_, ontologies->workspace_id, std::move(branch), std::nullopt,
                                 did, version);
    co_return co_await std::move(listing);
  }
  if (auto* ontology = std::get_if<Op::GetOntology>(&operation.value)) {
    std::optional<core::BranchRef> branch = std::move(ontology->branch_ref);
    std::optional<std::string> iri = std::move(ontology->graph_iri);
    auto getting = ontology_list(*state_, ontology->workspace_id, std::move(branch), std::move(iri),
                                 did, version);
    co_return co_await std::move(getting);
  }

  const std::string_view name =
      std::visit([](const auto& op) { return operation_name<std::decay_t<decltype(op)>>(); }, operation.value);
  co_return not_available(name, version);
}

}  // namespace zinq::host
