#include <zinq/core/user_id.hpp>

#include <zinq/core/blake3.hpp>

#include <zinq/core/hex_text.hpp>

namespace zinq::core {

std::string user_id_from_key(const Ed25519PublicKey& key) {
  std::string out(kUserIdPrefix);
  append_lower_hex(out, blake3(std::span<const std::uint8_t>(key)));
  return out;
}

std::expected<WorkspaceId, NameError> wallet_id_for_user(std::string_view user_id) {
  // Ids from outside must not be cut blindly: a short or foreign text is an error.
  if (!user_id.starts_with(kUserIdPrefix)) {
    return std::unexpected(
        NameError::InvalidFormat{"user_id", std::string(user_id), "expected urn:zinq:user:<hash>"});
  }
  const std::string_view hash = user_id.substr(kUserIdPrefix.size());
  const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(hash.data()),
                                           hash.size());
  return WorkspaceId::of(WorkspaceKind::Wallet, uuid_v5(kWalletNamespace, name));
}

}  // namespace zinq::core
