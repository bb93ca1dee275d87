#include "zinq/host/keyring_loader.hpp"

#include <utility>

#include <zinq/core/did_key.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>
#include <zinq/workspaces/head_file.hpp>

namespace zinq::host {
namespace {

using telemetry::field;
using LoadResult = std::expected<network::WorkspaceKeys, core::SystemError>;

// The keyring of an open wallet, or the listing's failure (which names no key).
asio::awaitable<std::expected<network::WorkspaceKeys, std::string>> list_keys(
    const workspaces::WorkspaceHandle& wallet) {
  co_return co_await workspaces::keyring_list_workspace_keys(wallet);
}

// The head of the live handle's "main", none before its first commit.
asio::awaitable<std::optional<blockstore::Cid>> main_head(const workspaces::WorkspaceHandle& handle) {
  auto& branches = handle.branch_manager();
  auto guard = co_await branches.lock.lock();
  co_return branches.registry.branch_head(core::default_branch_name());
}

}  // namespace

std::optional<network::WorkspaceKeys> KeyringCache::find(const core::WorkspaceId& wallet,
                                                         const blockstore::Cid& head) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(wallet);
  if (it == entries_.end() || it->second.head != head) return std::nullopt;
  return it->second.keys;
}

void KeyringCache::store(const core::WorkspaceId& wallet, const blockstore::Cid& head,
                         const network::WorkspaceKeys& keys) {
  network::WorkspaceKeys copy = keys;
  std::lock_guard lock(mu_);
  // Forgetting everything at the bound keeps it simple; the keys wipe themselves as they go.
  if (entries_.size() >= kKeyringCacheWallets && !entries_.contains(wallet)) entries_.clear();
  entries_.insert_or_assign(wallet, Entry{head, std::move(copy)});
}

std::size_t KeyringCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

UserKeyringLoader::UserKeyringLoader(std::filesystem::path data_root, SharedNodeState state)
    : data_root_(std::move(data_root)), state_(std::move(state)) {}

UserKeyringLoader UserKeyringLoader::with_zivurerav_factory(ZivureravFactory factory) && {
  zivurerav_factory_ = std::move(factory);
  return std::move(*this);
}

namespace {

// The load itself, on copies of everything it needs: neither the loader nor the caller's DID
// argument need outlive it.
asio::awaitable<LoadResult> load_keyring(std::string did, const std::optional<ZivureravFactory> factory,
                                         const SharedNodeState state, const std::filesystem::path data_root,
                                         const std::shared_ptr<KeyringCache> cache) {
  if (!factory) {
    ZINQ_WARN(kKeyringLoaderTarget, "UserKeyringLoader: no custodian factory \u2014 returning empty WMK map",
              field("did", did));
    co_return network::WorkspaceKeys{};
  }
  std::optional<core::Ed25519PublicKey> user_key;
  std::string not_a_key;
  if (auto parsed = core::parse_did_key(did); !parsed) {
    not_a_key = parsed.error().to_string();
  } else if (auto decoded = core::decode_ed25519_multicodec(*parsed); !decoded) {
    not_a_key = decoded.error().to_string();
  } else {
    user_key = *decoded;
  }
  if (!user_key) {
    ZINQ_WARN(kKeyringLoaderTarget, "cannot extract Ed25519 key from DID", field("did", did),
              field("error", not_a_key));
    co_return network::WorkspaceKeys{};
  }
  auto wallet_id = core::wallet_id_for_user(core::user_id_from_key(*user_key));
  if (!wallet_id) {  // cannot happen for an id made by user_id_from_key
    ZINQ_WARN(kKeyringLoaderTarget, "cannot extract Ed25519 key from DID", field("did", did),
              field("error", wallet_id.error().to_string()));
    co_return network::WorkspaceKeys{};
  }
  const std::string wallet_text = wallet_id->urn();

  std::expected<network::WorkspaceKeys, std::string> listed;
  std::optional<blockstore::Cid> head;
  bool cached = false;
  if (auto live = co_await state->registry_get(*wallet_id)) {
    head = co_await main_head(**live);
    if (head) {
      if (auto keys = cache->find(*wallet_id, *head)) {
        listed = std::move(*keys);
        cached = true;
      }
    }
    if (!cached) {
      listed = co_await list_keys(**live);
      // Remembered only when "main" did not move meanwhile, so the keys are that commit's.
      if (listed && head && co_await main_head(**live) != head) head.reset();
    }
  } else {
    auto stored = co_await workspaces::keyring_lookup_workspace_key(*state->host_workspace(), *wallet_id);
    if (!stored) {
      ZINQ_WARN(kKeyringLoaderTarget, "failed to read wallet key from host keyring", field("did", did),
                field("wallet", wallet_text), field("error", stored.error()));
      co_return network::WorkspaceKeys{};
    }
    if (!*stored) {
      ZINQ_DEBUG(kKeyringLoaderTarget, "no wallet key on this node \u2014 returning empty WMK map",
                 field("did", did), field("wallet", wallet_text));
      co_return network::WorkspaceKeys{};
    }
    const auto directory = workspace_storage_dir(data_root, *wallet_id);
    auto named = co_await workspaces::read_workspace_head(directory);
    if (named && *named) {
      head = **named;
      if (auto keys = cache->find(*wallet_id, *head)) {
        listed = std::move(*keys);
        cached = true;
      }
    }
    if (!cached) {
      auto older =
          co_await workspaces::keyring_lookup_retired_workspace_keys(*state->host_workspace(), *wallet_id);
      if (!older) {
        ZINQ_WARN(kKeyringLoaderTarget, "failed to read wallet key from host keyring", field("did", did),
                  field("wallet", wallet_text), field("error", older.error()));
        co_return network::WorkspaceKeys{};
      }
      blockstore::BlockStore store = custodian_client::workspace_crypto_for(*factory, **stored, *older, *wallet_id);
      stored = std::optional<workspaces::WorkspaceMasterKey>();  // wiped: the store holds its own keys
      older->clear();
      auto opened = co_await open_workspace_from_head(state->host_workspace()->executor(), *wallet_id,
                                                      std::move(store), directory, false);
      if (!opened) {
        ZINQ_DEBUG(kKeyringLoaderTarget, "cannot open wallet workspace for session keys", field("did", did),
                   field("wallet", wallet_text), field("error", opened.error()));
        co_return network::WorkspaceKeys{};
      }
      // The head file may have moved since it was read above: remember only what it named then
      // if the opened state is that commit's, else nothing.
      if (auto reread = co_await workspaces::read_workspace_head(directory); !reread || *reread != head) {
        head.reset();
      }
      listed = co_await list_keys(**opened);
    }
  }
  if (listed && !cached && head) cache->store(*wallet_id, *head, *listed);
  if (!listed) {
    ZINQ_WARN(kKeyringLoaderTarget, "failed to list WMKs from wallet keyring", field("did", did),
              field("wallet", wallet_text), field("error", listed.error()));
    co_return network::WorkspaceKeys{};
  }
  ZINQ_DEBUG(kKeyringLoaderTarget, "loaded WMKs from wallet keyring", field("did", did),
             field("wallet", wallet_text), field("count", listed->size()));
  co_return std::move(*listed);
}

}  // namespace

// Not a coroutine itself: the copies are made within the call, so the computation may be
// awaited after the loader (or the DID's owner) has gone.
asio::awaitable<LoadResult> UserKeyringLoader::load_user_wmks(std::string did) {
  return load_keyring(std::move(did), zivurerav_factory_, state_, data_root_, cache_);
}

}  // namespace zinq::host
