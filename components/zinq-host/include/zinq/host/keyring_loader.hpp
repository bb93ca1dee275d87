// UserKeyringLoader: the node's answer to a session handshake's question "which workspace
// master keys does this verified user hold?". The keys live in the keyring graph of the user's
// wallet workspace. The wallet's own master key is never derived from anything public: the
// node kept it in its host keyring when it created the wallet, so a wallet this node did not
// create (or whose key it lost) yields no keys.
//
// A load reads the wallet's live handle when the registry holds one; otherwise it opens the
// wallet in memory from its head file over the custodian, reads its keyring and lets it go
// (never registered, never handed to the bouncer, its directory never written). Every failure
// is logged and gives an empty map, so a handshake never fails on this account. No key goes
// into a log event; the wallet's key is wiped when the load ends or is abandoned.
//
// Built once with the node's QUIC runtime; its fields never change, loads run side by side.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/network/wmk_loader.hpp>

namespace zinq::host {

inline constexpr std::string_view kKeyringLoaderTarget = "zinq_host::service::keyring_loader";

class UserKeyringLoader final : public network::UserWmkLoader {
 public:
  UserKeyringLoader(std::filesystem::path data_root, SharedNodeState state);

  // Attaches the node's custodian factory (replacing any attached before).
  [[nodiscard]] UserKeyringLoader with_zivurerav_factory(ZivureravFactory factory) &&;

  // Events: WARN "UserKeyringLoader: no custodian factory — returning empty WMK map" (did),
  // WARN "cannot extract Ed25519 key from DID" (did, error), WARN "failed to read wallet key
  // from host keyring" (did, wallet, error), DEBUG "no wallet key on this node — returning
  // empty WMK map" (did, wallet), DEBUG "cannot open wallet workspace for session keys" (did,
  // wallet, error), WARN "failed to list WMKs from wallet keyring" (did, wallet, error), DEBUG
  // "loaded WMKs from wallet keyring" (did, wallet, count). Never fails.
  [[nodiscard]] asio::awaitable<std::expected<network::WorkspaceKeys, core::SystemError>>
  load_user_wmks(std::string did) override;

  [[nodiscard]] const std::filesystem::path& data_root() const { return data_root_; }
  [[nodiscard]] const std::optional<ZivureravFactory>& zivurerav_factory() const {
    return zivurerav_factory_;
  }

 private:
  // constant after construction
  std::filesystem::path data_root_;
  SharedNodeState state_;
  std::optional<ZivureravFactory> zivurerav_factory_;
};

}  // namespace zinq::host
