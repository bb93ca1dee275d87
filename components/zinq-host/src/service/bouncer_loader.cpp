/*
 * Decides whether a workspace can be loaded on this node, finds its master key, and opens it from
 * the head recorded in its storage directory. A load resolves the key first, from the host keyring
 * and then from the wallets the host mounts, builds a block store from that key and any retired
 * ones, and passes the store to open_workspace_from_head. The node state is held weakly: each
 * method that needs it locks it for itself and answers false, an empty list or an error once it is
 * gone.
 */
#include "zinq/host/bouncer_loader.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/runtime/blocking.hpp>
#include <zinq/storage/load_state.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/head_file.hpp>

namespace zinq::host {
namespace {

using telemetry::field;
using LoadOutcome = std::expected<bouncer::WorkspaceHandlePtr, std::string>;

constexpr std::string_view kNoFactory = "zivurerav factory not configured — cannot load workspace";
constexpr std::string_view kNoState = "node state is gone — cannot load workspace";

// True only for the same uuid under a different kind; equal ids and unrelated uuids both give
// false. It matters because the storage directory is named by uuid alone, so a wallet and a
// non-wallet id sharing one uuid would resolve to the same directory.
bool other_kind(const core::WorkspaceId& recorded, const core::WorkspaceId& id) {
  return recorded.uuid() == id.uuid() && recorded.kind() != id.kind();
}

// On the blocking pool; any failure to tell is "no". Not a coroutine, so the job's closure
// stays out of the callers' frames.
asio::awaitable<runtime::BlockingResult<bool (*)()>> directory_exists(std::filesystem::path dir) {
  return runtime::spawn_blocking([dir = std::move(dir)] {
    // With an error code passed in, a filesystem error comes back through it instead of being
    // thrown on the pool thread.
    std::error_code ec;
    return std::filesystem::exists(dir, ec) && !ec;
  });
}

}  // namespace

std::filesystem::path workspace_storage_dir(const std::filesystem::path& data_dir,
                                            const core::WorkspaceId& id) {
  // The kind is not part of the path, so callers must rule out a kind mismatch themselves, as
  // is_hosted does.
  return data_dir / "workspaces" / id.uuid().to_string();
}

// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// A failure to read the head, load the state or open the kept handle comes back as text.
asio::awaitable<LoadOutcome> open_workspace_from_head(asio::any_io_executor executor,
                                                      core::WorkspaceId id,
                                                      blockstore::BlockStore store,
                                                      std::filesystem::path directory,
                                                      bool keep_directory) {
  auto head = co_await workspaces::read_workspace_head(directory);
  if (!head) co_return std::unexpected(std::move(head.error()));
  std::optional<storage::StorageContext> state;
  // The read succeeded, but it may have found no head. That is not an error: the workspace then
  // opens on a new, empty state over the same store.
  if (*head) {
    auto loaded = co_await storage::load_state_root(store, **head, true);
    if (!loaded) co_return std::unexpected("failed to load branch state: " + loaded.error().to_string());
    state.emplace(std::move(*loaded));
  } else {
    state.emplace(storage::new_storage_context(store, hamt::Hamt(store), storage::Dictionary{}));
  }
  // Without keep_directory the directory serves only to read the head, and the handle is opened
  // without it.
  if (!keep_directory) {
    co_return workspaces::workspace_handle_open(std::move(executor), std::move(id),
                                                std::move(*state));
  }
  auto kept = co_await workspaces::workspace_handle_open_kept(std::move(executor), std::move(id),
                                                              std::move(*state), std::move(directory));
  if (!kept) co_return std::unexpected(kept.error().to_string());
  co_return std::move(*kept);
}

BouncerLoader::BouncerLoader(std::filesystem::path data_dir, std::weak_ptr<NodeState> state)
    : data_dir_(std::move(data_dir)), state_(std::move(state)) {}

// Answers false as soon as the node's workspace list, open handles or mount table know this uuid
// under another kind. An id that none of them knows can still be hosted, since the directory on
// disk decides last.
asio::awaitable<bool> BouncerLoader::is_hosted(const core::WorkspaceId& id) {
  auto state = state_.lock();
  if (!state) co_return false;
  // The host workspace is opened by start-up, never by the bouncer, under any kind.
  if (id.uuid() == state->host_workspace_id().uuid()) co_return false;
  for (const auto& listed : co_await state->state_workspace_list()) {
    if (other_kind(listed, id)) co_return false;
  }
  for (const auto& handle : co_await state->registry_handles()) {
    if (other_kind(handle->workspace_id(), id)) co_return false;
  }
  {
    // The inner scope drops the mount table's guard before the wait on the blocking pool. Both
    // sides of a mount are compared, the mounting workspace and each source.
    auto table = co_await state->state_mounts_read();
    for (const auto& [mounting, mounts] : *table) {
      if (other_kind(mounting, id)) co_return false;
      for (const auto& m : mounts) {
        if (other_kind(m.source, id)) co_return false;
      }
    }
  }
  auto present = co_await directory_exists(workspace_storage_dir(data_dir_, id));
  // Two separate answers are needed: that the job ran at all, and that it found the directory.
  co_return present && *present;
}

asio::awaitable<std::vector<core::WorkspaceId>> BouncerLoader::mounted_wallet_ids() {
  std::vector<core::WorkspaceId> wallets;
  auto state = state_.lock();
  if (!state) co_return wallets;
  auto table = co_await state->state_mounts_read();
  for (auto& m : mounts_sorted_for(*table, state->host_workspace_id())) {
    if (m.source.kind() == core::WorkspaceKind::Wallet) wallets.push_back(std::move(m.source));
  }
  co_return wallets;  // the read guard goes first: no wallet is opened under it
}

// The first key found wins, with the host keyring ahead of the wallets. Failing to read the host
// keyring ends the search with its error, whereas a wallet that cannot be opened or read is passed
// over.
asio::awaitable<std::expected<workspaces::WorkspaceMasterKey, std::string>>
BouncerLoader::resolve_workspace_master_key(const core::WorkspaceId& id) {
  auto state = state_.lock();
  if (!state) co_return std::unexpected(std::string(kNoState));
  auto host = co_await workspaces::keyring_lookup_workspace_key(*state->host_workspace(), id);
  if (!host) co_return std::unexpected(std::move(host.error()));
  if (*host) co_return std::move(**host);

  // A wallet's key is kept in the host keyring alone. Looking for it in other wallets could
  // only come back to a load waiting for itself: the wallet's own, or one of a wallet whose key
  // another wallet keeps and the other way round.
  if (id.kind() == core::WorkspaceKind::Wallet) {
    co_return std::unexpected("no WMK found for " + id.urn() + " in any keyring");
  }
  // Opening a wallet may need that wallet's own key, which the check above confines to the host
  // keyring, so the search cannot nest further. The ids are collected beforehand so that the mount
  // table is not locked while wallets open.
  for (const auto& wallet_id : co_await mounted_wallet_ids()) {
    auto wallet = co_await state->registry_get_or_open(wallet_id);
    if (!wallet) {
      ZINQ_DEBUG(kBouncerLoaderTarget, "skipping wallet during WMK resolution",
                 field("wallet", wallet_id.urn()), field("error", wallet.error().to_string()));
      continue;
    }
    auto found = co_await workspaces::keyring_lookup_workspace_key(**wallet, id);
    // Gives up this handle before the next wallet is opened, so the loop holds at most one wallet
    // at a time.
    wallet->reset();
    if (found && *found) co_return std::move(**found);
  }
  co_return std::unexpected("no WMK found for " + id.urn() + " in any keyring");
}

asio::awaitable<LoadOutcome> BouncerLoader::load(const core::WorkspaceId& id) {
  ZINQ_INFO(kBouncerLoaderTarget, "workspace load phase", field("task.phase", "resolving_wmk"));
  auto key = co_await resolve_workspace_master_key(id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Locked only now because resolving the key takes its own lock and suspends, and the state may
  // have gone in between. From here the strong reference keeps it alive until the workspace is
  // open.
  auto state = state_.lock();
  if (!state) co_return std::unexpected(std::string(kNoState));
  const auto& factory = state->zivurerav_factory();
  if (!factory) co_return std::unexpected(std::string(kNoFactory));
  // The keys of earlier rotations still open what they sealed.
  auto older = co_await workspaces::keyring_lookup_retired_workspace_keys(*state->host_workspace(), id);
  if (!older) co_return std::unexpected(std::move(older.error()));
  blockstore::BlockStore store = custodian_client::workspace_crypto_for(*factory, *key, *older, id);
  // Assigning an error destroys the value each result held, so the key copies do not stay in this
  // frame while the open below waits on storage.
  key = std::unexpected(std::string());  // the keys are wiped once the store holds its own
  older = std::unexpected(std::string());
  ZINQ_INFO(kBouncerLoaderTarget, "workspace load phase", field("task.phase", "opening_blockstore"));
  co_return co_await open_workspace_from_head(state->host_workspace()->executor(), id,
                                              std::move(store), workspace_storage_dir(data_dir_, id),
                                              true);
}

}  // namespace zinq::host
