#include "zinq/host/registration.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <zinq/bouncer/loader.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/storage/storage_utils.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/hosted_registry.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/capabilities/metadata.hpp>
#include <zinq/workspaces/capabilities/mounts.hpp>
#include <zinq/workspaces/handle_builder.hpp>
#include <zinq/workspaces/head_file.hpp>
#include <zinq/workspaces/system_update.hpp>
#include <zinq/workspaces/system_update_text.hpp>

namespace zinq::host {
namespace {

using telemetry::field;

protocol::WorkspaceKind profile_kind(core::WorkspaceKind kind) {
  return static_cast<protocol::WorkspaceKind>(kind);
}

std::string_view kind_type_name(core::WorkspaceKind kind) {
  return kind == core::WorkspaceKind::Wallet ? "Wallet" : "HostRoot";
}

std::string_view mount_state_text(workspaces::MountState state) {
  return state == workspaces::MountState::Mounted ? "mounted" : "unmounted";
}

// The mount of a new workspace under its parent: main, first, named by the workspace's name
// when that makes a valid name.
WorkspaceMount new_workspace_mount(const core::WorkspaceId& workspace_id, const std::string& name) {
  std::optional<core::WorkspaceName> alias;
  if (auto slug = core::workspace_name_from_text(name)) alias.emplace(std::move(*slug));
  return WorkspaceMount{workspace_id, "main", std::nullopt, std::move(alias), 0, MountType::Content};
}

// One write per record, each failure logged on its own; a mount that cannot be written leaves the
// workspace registered as unmounted.
asio::awaitable<void> register_step_by_step(NodeState& state, const core::DidKey& owner,
                                           const core::WorkspaceId& workspace_id, const std::string& name,
                                           const core::WorkspaceId& parent, core::WorkspaceKind kind) {
  const workspaces::WorkspaceHandle& host = *state.host_workspace();

  auto metadata = co_await workspaces::upsert_workspace_metadata(host, workspace_id, name, owner);
  if (!metadata) {
    ZINQ_WARN(kRegistrationTarget, "failed to write workspace metadata: " + metadata.error(),
              field("workspace_id", workspace_id.urn()));
  }

  if (kind == core::WorkspaceKind::Wallet || kind == core::WorkspaceKind::HostRoot) {
    auto typed = co_await workspaces::insert_workspace_type(host, workspace_id, profile_kind(kind));
    if (!typed) {
      ZINQ_WARN(kRegistrationTarget, "failed to write workspace type triple: " + typed.error(),
                field("workspace_id", workspace_id.urn()),
                field("workspace_type", kind_type_name(kind)));
    }
  }

  auto mount_state = workspaces::MountState::Mounted;
  if (workspace_id != state.host_workspace_id()) {
    auto mounted = co_await workspaces::upsert_workspace_mount(host, parent, new_workspace_mount(workspace_id, name));
    if (!mounted) {
      ZINQ_WARN(kRegistrationTarget, "failed to mount workspace under parent: " + mounted.error(),
                field("workspace_id", workspace_id.urn()), field("parent", parent.urn()));
      mount_state = workspaces::MountState::Unmounted;
    }
  }

  auto hosted = co_await workspaces::hosted_workspace_upsert(host, workspace_id, mount_state);
  if (!hosted) {
    ZINQ_WARN(kRegistrationTarget, "failed to update hosted workspace registry: " + hosted.error(),
              field("workspace_id", workspace_id.urn()),
              field("mount_state", mount_state_text(mount_state)));
  }
}

// The description, the type, the mount and the registry record as one update: one write
// branch and one commit instead of four. Its operations run in this order on one state, so
// they store what the four writes would.
std::string registration_text(const NodeState& state, const core::DidKey& owner,
                              const core::WorkspaceId& workspace_id, const std::string& name,
                              const core::WorkspaceId& parent, core::WorkspaceKind kind) {
  std::string text = workspaces::upsert_workspace_metadata_text(workspace_id, name, owner);
  if (kind == core::WorkspaceKind::Wallet || kind == core::WorkspaceKind::HostRoot) {
    if (auto typed = workspaces::insert_workspace_type_text(workspace_id, profile_kind(kind))) {
      text += " ;\n";
      text += *typed;
    }
  }
  if (workspace_id != state.host_workspace_id()) {
    text += " ;\n";
    text += workspaces::upsert_workspace_mount_text(parent, new_workspace_mount(workspace_id, name));
  }
  text += " ;\n";
  text += workspaces::hosted_workspace_upsert_text(
      workspace_id, workspaces::MountState::Mounted,
      storage::format_utc_timestamp(std::chrono::system_clock::now()));
  return text;
}

// The mount just written is what the loader finds the new workspace's keyring through. It is
// the one record the update changed, so it alone goes into the table: a rebuild would read
// every mount of the node.
asio::awaitable<void> table_registered_mount(NodeState& state,
                                            const core::WorkspaceId& workspace_id,
                                            const std::string& name,
                                            const core::WorkspaceId& parent) {
  if (workspace_id == state.host_workspace_id()) {
    co_await state.reload_mount_table();
    co_return;
  }
  WorkspaceMount mount = new_workspace_mount(workspace_id, name);
  auto upserting = state.state_upsert_mount(parent, std::move(mount));
  co_await std::move(upserting);
}

using security::SecretText;

}  // namespace

asio::awaitable<void> register_workspace_metadata(NodeState& state, const core::DidKey& owner,
                                                  core::WorkspaceId workspace_id, std::string name,
                                                  core::WorkspaceId parent,
                                                  core::WorkspaceKind kind) {
  const workspaces::WorkspaceHandle& host = *state.host_workspace();
  co_await state.state_add_workspace(workspace_id);

  // A failed update lands nothing, and the records are then written one by one, so that each
  // failure is told apart.
  std::string text = registration_text(state, owner, workspace_id, name, parent, kind);
  auto registered = co_await workspaces::branch_per_write_execute(host, std::move(text), "workspace registration");
  if (!registered) {
    // The step-by-step writes warn of what fails; this only says why they run.
    ZINQ_DEBUG(kRegistrationTarget, "registration in one write failed: " + registered.error(),
               field("workspace_id", workspace_id.urn()));
    co_await register_step_by_step(state, owner, workspace_id, name, parent, kind);
    co_await state.reload_mount_table();
    co_return;
  }
  co_await table_registered_mount(state, workspace_id, name, parent);
}

asio::awaitable<bool> register_workspace_with_key(NodeState& state, const core::DidKey& owner,
                                                  core::WorkspaceId workspace_id, std::string name,
                                                  core::WorkspaceId parent,
                                                  core::WorkspaceKind kind,
                                                  const workspaces::WorkspaceMasterKey& key) {
  const workspaces::WorkspaceHandle& host = *state.host_workspace();
  // The records first and the key's store last, into one buffer reserved for both: no
  // buffer that held the key is given back unwiped by a growing text. The update text goes
  // to the write by move; the write frees it (and the statement parsed from it) unwiped.
  SecretText text(registration_text(state, owner, workspace_id, name, parent, kind));
  {
    const SecretText hex(workspaces::wmk_to_hex(key));
    const SecretText store(workspaces::keyring_store_text(workspace_id, hex.text));
    constexpr std::string_view kSeparator = " ;\n";
    text.text.reserve(text.text.size() + kSeparator.size() + store.text.size());
    text.text += kSeparator;
    text.text += store.text;
  }
  auto writing = workspaces::branch_per_write_execute(host, std::move(text.text),
                                                      "keyring and workspace registration");
  auto written = co_await std::move(writing);
  if (!written) {
    ZINQ_DEBUG(kRegistrationTarget, "key and registration in one write failed: " + written.error(),
               field("workspace_id", workspace_id.urn()));
    co_return false;
  }
  co_await state.state_add_workspace(workspace_id);
  co_await table_registered_mount(state, workspace_id, name, parent);
  co_return true;
}

asio::awaitable<std::expected<void, std::string>> register_wallet_workspace(
    NodeState& state, WalletRegistration wallet) {
  // A second genesis would point the head file at a new, empty wallet and lose the old one.
  const auto directory = workspace_storage_dir(wallet.data_dir, wallet.wallet_id);
  if (auto existing = co_await workspaces::read_workspace_head(directory); existing && *existing) {
    co_return std::unexpected("wallet workspace " + wallet.wallet_id.urn() + " already exists");
  }
  blockstore::BlockStore store = custodian_client::workspace_crypto_for(
      wallet.zivurerav_factory, wallet.master_key, wallet.wallet_id);
  {
    workspaces::WorkspaceHandleBuilder builder{
        wallet.name,
        protocol::WorkspaceKind::Wallet,
        wallet.wallet_id,
        wallet.master_key,
        std::move(store),
        directory,
        wallet.owner};
    auto created =
        co_await workspaces::build_workspace_handle(state.host_workspace()->executor(), std::move(builder));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The genesis handle goes here, before anything can load the wallet: a second live handle
    // over the same directory would move "main" beside it.
  }

  auto stored = co_await workspaces::keyring_store_workspace_key(*state.host_workspace(),
                                                                 wallet.wallet_id, wallet.master_key);
  wallet.master_key.wipe();
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  co_await register_workspace_metadata(state, wallet.owner, wallet.wallet_id, wallet.name,
                                       state.host_workspace_id(), core::WorkspaceKind::Wallet);

  auto loaded = co_await state.registry_get_or_open(wallet.wallet_id);
  if (!loaded) {
    ZINQ_WARN(kRegistrationTarget, "wallet created but failed to load into runtime",
              field("workspace", wallet.wallet_id.urn()), field("error", loaded.error().to_string()));
  }

  if (wallet.catalog) {
    protocol::WorkspaceProfile profile;
    profile.workspace_id = wallet.wallet_id;
    // The catalog carries names as workspace names; a wallet name that makes no valid slug is
    // announced by the default name rather than not at all.
    auto name = core::workspace_name_from_text(wallet.name);
    profile.name = name ? std::move(*name) : core::default_workspace_name();
    profile.kind = protocol::WorkspaceKind::Wallet;
    profile.owner_dids = {wallet.owner.text()};
    co_await wallet.catalog(std::move(profile));
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> record_workspace_peer_source(
    const workspaces::WorkspaceHandle& host, const core::WorkspaceId& workspace,
    const core::NodeId& source) {
  namespace sys = workspaces::sys;
  std::string text = sys::compose_system_text(
      "INSERT DATA {\n  GRAPH {} {\n    {} {} {} .\n  }\n}",
      {sys::known_iri(sys::kHostWorkspacesGraph), sys::SysIri::of(workspace),
       sys::vocab(sys::term::kPeerSource), sys::SysIri::of(source)});
  auto writing = workspaces::branch_per_write_execute(host, std::move(text),
                                                      "record workspace peer source");
  co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, std::string>> register_pulled_workspace(
    NodeState& state, std::filesystem::path data_dir, core::WorkspaceId workspace,
    blockstore::Cid head, std::vector<core::NodeId> sources, core::DidKey owner, std::string name,
    core::WorkspaceKind kind) {
  const std::filesystem::path directory = workspace_storage_dir(data_dir, workspace);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) co_return std::unexpected("failed to create workspace directory: " + ec.message());
  auto heading = workspaces::write_workspace_head_file(directory, blockstore::cid_hex(head));
  if (auto written = co_await std::move(heading); !written) {
    co_return std::unexpected(written.error());
  }
  const core::WorkspaceId parent = state.host_workspace_id();
  auto registering =
      register_workspace_metadata(state, owner, workspace, std::move(name), parent, kind);
  co_await std::move(registering);
  // After the registration: its upsert keeps a peer source that is there, it writes none.
  for (const auto& source : sources) {
    auto recording = record_workspace_peer_source(*state.host_workspace(), workspace, source);
    if (auto recorded = co_await std::move(recording); !recorded) {
      ZINQ_WARN(kRegistrationTarget, "failed to record the peer a workspace came from",
                field("workspace_id", workspace.urn()), field("node_id", source.did()),
                field("error", recorded.error()));
    }
  }
  auto opening = state.registry_get_or_open(workspace);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace zinq::host
