#include "zinq/host/keyring_loader.hpp"

#include <utility>

#include <zinq/core/did_key.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/custodian_client/zivurerav_factory.hpp>
#include <zinq/host/bouncer_loader.hpp>
#include <zinq/telemetry/log.hpp>
#include <zinq/workspaces/capabilities/keyring.hpp>

namespace zinq::host {
namespace {

using telemetry::field;
using LoadResult = std::expected<network::WorkspaceKeys, core::SystemError>;

// The keyring of an open wallet, or the listing's failure (which names no key).
asio::awaitable<std::expected<network::WorkspaceKeys, std::string>> list_keys(
    const workspaces::WorkspaceHandle& wallet) {
  co_return co_await workspaces::keyring_list_workspace_keys(wallet);
}

}  // namespace

UserKeyringLoader::UserKeyringLoader(std::filesystem::path data_root, SharedNodeState state)
    : data_root_(std::move(data_root)), state_(std::move(state)) {}

UserKeyringLoader UserKeyringLoader::with_zivurerav_factory(ZivureravFactory factory) && {
  zivurerav_factory_ = std::move(factory);
  return std::move(*this);
}

asio::awaitable<LoadResult> UserKeyringLoader::load_user_wmks(std::string did) {
  // What the load needs is its own: the loader may go while the load waits.
  const std::optional<ZivureravFactory> factory = zivurerav_factory_;
  const SharedNodeState state = state_;
  const std::filesystem::path data_root = data_root_;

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
  if (auto live = co_await state->registry_get(*wallet_id)) {
    listed = co_await list_keys(**live);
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
    blockstore::BlockStore store = custodian_client::workspace_crypto_for(*factory, **stored, *wallet_id);
    stored = std::optional<workspaces::WorkspaceMasterKey>();  // wiped: the store holds its own keys
    auto opened = co_await open_workspace_from_head(state->host_workspace()->executor(), *wallet_id,
                                                    std::move(store),
                                                    workspace_storage_dir(data_root, *wallet_id), false);
    if (!opened) {
      ZINQ_DEBUG(kKeyringLoaderTarget, "cannot open wallet workspace for session keys", field("did", did),
                 field("wallet", wallet_text), field("error", opened.error()));
      co_return network::WorkspaceKeys{};
    }
    listed = co_await list_keys(**opened);
  }
  if (!listed) {
    ZINQ_WARN(kKeyringLoaderTarget, "failed to list WMKs from wallet keyring", field("did", did),
              field("wallet", wallet_text), field("error", listed.error()));
    co_return network::WorkspaceKeys{};
  }
  ZINQ_DEBUG(kKeyringLoaderTarget, "loaded WMKs from wallet keyring", field("did", did),
             field("wallet", wallet_text), field("count", listed->size()));
  co_return std::move(*listed);
}

}  // namespace zinq::host
