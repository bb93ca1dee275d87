// HostWalletExecutor: the node's answer to the wallet service ("zinq/wallet/1"). Create makes a
// new user identity from a fresh 12-word recovery phrase, Import rebuilds one from a known
// phrase, and both register the user's wallet workspace on this node: its id is derived from
// the identity's public key and its master key from the identity's private key, so the same
// phrase gives the same wallet, with the same key, on every node. Show names the caller's
// wallet from the session's DID alone.
//
// The recovery phrase is a secret: it is sent once, in the Created answer, and never logged,
// stored, put into a profile or a failure text; the executor's copies are wiped after use, and
// so is the wallet's master key. The wallet service serves Create and Import to local peers
// only.
//
// Stateless apart from what it was built with; operations run side by side.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <zinq/host/node_state.hpp>
#include <zinq/host/registration.hpp>
#include <zinq/network/service_executors.hpp>

namespace zinq::host {

inline constexpr std::string_view kWalletExecutorTarget = "zinq_host::executor::wallet";

class HostWalletExecutor final : public network::WalletExecutor {
 public:
  // The custodian factory is the node state's; `catalog` (may be empty) hears of each new
  // wallet.
  HostWalletExecutor(std::filesystem::path data_dir, SharedNodeState state,
                     WorkspaceCatalogRegister catalog = {});

  // Failures: "zivurerav factory not configured", the name error's text, the recovery phrase
  // error's text ("invalid mnemonic: ..."), registration's text, "cannot extract public key
  // from DID: {}". Show without a session answers Error "AUTH_REQUIRED" "wallet show requires
  // an authenticated session".
  [[nodiscard]] asio::awaitable<std::expected<protocol::WalletResponse, std::string>>
  execute_wallet_operation(protocol::WalletOperation operation, std::optional<std::string> caller_did,
                           std::vector<core::WorkspaceId> session_workspaces) override;

 private:
  // constant after construction
  std::filesystem::path data_dir_;
  SharedNodeState state_;
  WorkspaceCatalogRegister catalog_;
};

}  // namespace zinq::host
