/*
 * Creates, imports and shows user wallets. Create generates an identity and Import rebuilds one
 * from a mnemonic; both then go through the same registration, which derives the wallet's id from
 * the identity's public key and registers a workspace under it. Show registers nothing and derives
 * the id from the key inside the caller's DID. Most failures return as an error text, while a Show
 * without a caller is an ordinary response carrying an error code.
 */
#include "zinq/host/wallet_executor.hpp"

#include <utility>

#include <zinq/core/did_key.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/user_id.hpp>
#include <zinq/node_identity/identity.hpp>
#include <zinq/security/secret.hpp>
#include <zinq/security/security_error.hpp>

namespace zinq::host {
namespace {

using protocol::WalletResponse;
using Outcome = std::expected<WalletResponse, std::string>;

// Only an absent name gets the default; a name that is given but does not parse is an error and is
// not replaced.
std::expected<core::WorkspaceName, std::string> wallet_name_or_default(const std::optional<std::string>& name) {
  if (!name) return core::default_workspace_name();
  auto parsed = core::workspace_name_from_text(*name);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

// The id depends on the key alone. Registration and Show both use this, so Show names the same
// wallet that Create or Import registered for that key.
std::expected<core::WorkspaceId, std::string> wallet_id_from_key(const core::Ed25519PublicKey& key) {
  auto wallet = core::wallet_id_for_user(core::user_id_from_key(key));
  if (!wallet) return std::unexpected(wallet.error().to_string());
  return std::move(*wallet);
}

struct RegisteredWallet {
  core::WorkspaceId wallet_id;
  core::WorkspaceName name;
};

// Registers the identity's wallet under `name` (steps shared by Create and Import).
asio::awaitable<std::expected<RegisteredWallet, std::string>> register_identity_wallet(
    NodeState& state, const std::filesystem::path& data_dir, const WorkspaceCatalogRegister& catalog,
    const ZivureravFactory& factory, const node_identity::Identity& identity,
    const std::optional<std::string>& requested_name) {
  // The id, the name and the owner are all worked out before the registration starts, so a bad
  // name fails with nothing registered.
  auto wallet_id = wallet_id_from_key(identity.public_key());
  if (!wallet_id) co_return std::unexpected(std::move(wallet_id.error()));
  auto name = wallet_name_or_default(requested_name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto owner = core::parse_did_key(identity.did());
  if (!owner) co_return std::unexpected(owner.error().to_string());
  // The id and the name are copied because the result below still needs them; the owner is not
  // used again and is moved.
  WalletRegistration registration{*wallet_id,
                                  name->str(),
                                  std::move(*owner),
                                  node_identity::derive_user_workspace_wmk(identity),
                                  factory,
                                  data_dir,
                                  catalog};
  auto registered = co_await register_wallet_workspace(state, std::move(registration));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return RegisteredWallet{std::move(*wallet_id), std::move(*name)};
}

}  // namespace

HostWalletExecutor::HostWalletExecutor(std::filesystem::path data_dir, SharedNodeState state,
                                       WorkspaceCatalogRegister catalog)
    : data_dir_(std::move(data_dir)), state_(std::move(state)), catalog_(std::move(catalog)) {}

asio::awaitable<Outcome> HostWalletExecutor::execute_wallet_operation(
    protocol::WalletOperation operation, std::optional<std::string> caller_did,
    std::vector<core::WorkspaceId> session_workspaces) {
  using Op = protocol::WalletOperation;
  if (auto* create = std::get_if<Op::Create>(&operation.value)) {
    const auto& factory = state_->zivurerav_factory();
    // Checked before an identity is generated, since registration cannot go on without the
    // factory.
    if (!factory) co_return std::unexpected(std::string("zivurerav factory not configured"));
    node_identity::GeneratedUserIdentity generated = node_identity::generate_user_identity();
    auto wallet = co_await register_identity_wallet(*state_, data_dir_, catalog_, *factory, generated.identity,
                                                    create->name);
    // On this path the new phrase is not sent, so the caller gets no identity whose wallet failed
    // to register.
    if (!wallet) co_return std::unexpected(std::move(wallet.error()));
    // The phrase leaves the node once, in this answer; the Mnemonic wipes its words.
    co_return WalletResponse{WalletResponse::Created{generated.mnemonic.phrase(), generated.identity.did(),
                                                     wallet->wallet_id.urn(), wallet->name.str()}};
  }
  if (auto* import = std::get_if<Op::Import>(&operation.value)) {
    const auto& factory = state_->zivurerav_factory();
    if (!factory) {
      // This exit comes before the mnemonic is used, so it needs a wipe of its own.
      security::secure_wipe_range(import->mnemonic);
      co_return std::unexpected(std::string("zivurerav factory not configured"));
    }
    auto identity = node_identity::user_identity_from_mnemonic(import->mnemonic);
    // Wiped as soon as the identity is derived: ahead of the error check, so a rejected phrase is
    // cleared too, and ahead of the registration, so the words are not kept while it waits.
    security::secure_wipe_range(import->mnemonic);
    if (!identity) co_return std::unexpected(security::security_error_display(identity.error()));
    auto wallet = co_await register_identity_wallet(*state_, data_dir_, catalog_, *factory, *identity, import->name);
    if (!wallet) co_return std::unexpected(std::move(wallet.error()));
    // Unlike Create, the answer leaves out the phrase, which the caller already has, and the name.
    co_return WalletResponse{WalletResponse::Imported{identity->did(), wallet->wallet_id.urn()}};
  }
  // Show: the session's wallet, derived; nothing stored is read.
  if (!caller_did) {
    co_return WalletResponse{
        WalletResponse::Error{"AUTH_REQUIRED", "wallet show requires an authenticated session"}};
  }
  // Called on the spot, so that both ways to fail, a text that is no did:key and a key that is not
  // Ed25519, come out as one error and get the same prefix below.
  auto key = [&]() -> std::expected<core::Ed25519PublicKey, std::string> {
    auto did = core::parse_did_key(*caller_did);
    if (!did) return std::unexpected(did.error().to_string());
    auto decoded = core::decode_ed25519_multicodec(*did);
    if (!decoded) return std::unexpected(decoded.error().to_string());
    return *decoded;
  }();
  if (!key) co_return std::unexpected("cannot extract public key from DID: " + key.error());
  auto wallet = wallet_id_from_key(*key);
  if (!wallet) co_return std::unexpected(std::move(wallet.error()));
  // The workspaces are those of the session as handed in, in the same order; the derived wallet is
  // reported beside them and not added to the list.
  std::vector<std::string> ids;
  ids.reserve(session_workspaces.size());
  for (const auto& id : session_workspaces) ids.push_back(id.urn());
  co_return WalletResponse{WalletResponse::Show{*caller_did, wallet->urn(), std::move(ids)}};
}

}  // namespace zinq::host
