// What the node's start-up needs besides the secret sources of zinq-node-identity: the table of
// bootstrap identities that the hosting platform's operator deploys per role and region (a
// platform node whose region has one must not invent a fresh secret), and the text form of a
// secret.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zinq/node_identity/identity_setup.hpp>
#include <zinq/security/secret.hpp>

namespace zinq::node_init {

// The bootstrap key (64 lower-case hex digits) of `role_code` ("HOST", "GTWY", "CUST", exact
// bytes) in `region`, from `table`; none for any other role code.
[[nodiscard]] std::optional<std::string> node_role_dispatch(
    std::string_view region, std::string_view role_code,
    std::span<const node_identity::BootstrapKey> table = node_identity::shipped_bootstrap_keys());

// The key of the first entry of `role_table` (the entries of one role, in table order) whose
// region equals `region` with its letters A-Z lowered; none unless that is exactly 3 bytes.
[[nodiscard]] std::optional<std::string> bootstrap_key_for_region(
    std::string_view region, std::span<const node_identity::BootstrapKey> role_table);

// Two lower-case hex digits per byte, in byte order; "" for no bytes.
[[nodiscard]] std::string bytes_to_lower_hex(std::span<const std::uint8_t> bytes);
// The secret's 64-digit text form. The caller wipes the text once it has been used.
[[nodiscard]] std::string secret_to_hex(const security::Secret32& secret);

}  // namespace zinq::node_init
