// User ids ("urn:zinq:user:" + the BLAKE3 hash of the user's public key in lower-case hex, 78
// bytes) and the id of a user's wallet workspace, derived from the user id so that every node
// computes the same one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <zinq/core/name_error.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/workspace_id.hpp>

namespace zinq::core {

inline constexpr std::string_view kUserIdPrefix = "urn:zinq:user:";

[[nodiscard]] std::string user_id_from_key(const Ed25519PublicKey& key);

// The wallet workspace (kind Wallet) of the user: UUID version 5 of the wallet namespace and the
// hash text after "urn:zinq:user:". A text without that prefix fails with InvalidFormat of kind
// "user_id" and the message "expected urn:zinq:user:<hash>".
[[nodiscard]] std::expected<WorkspaceId, NameError> wallet_id_for_user(std::string_view user_id);

}  // namespace zinq::core
