// WorkspaceMasterKey: the 32 secret bytes from which a workspace's block keys are derived. It
// wipes itself and has no text output of its own; wmk_to_hex gives the 64 lower-case hex digits
// a keyring stores, for the one write that needs them. Neither the key nor its text ever goes
// into a log event or an error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <zinq/security/secret.hpp>

namespace zinq::workspaces {

using WorkspaceMasterKey = security::SecretBytes<32>;

inline constexpr std::size_t kWmkHexLength = 64;

// "invalid WMK hex length: expected 64, got {}" (the text's length in bytes), or "invalid hex in
// WMK: invalid digit found in string". Upper-case digits are read.
[[nodiscard]] std::expected<WorkspaceMasterKey, std::string> parse_wmk_hex(std::string_view text);

// The key's text form. The caller wipes it (security::secure_wipe_range) once used.
[[nodiscard]] std::string wmk_to_hex(const WorkspaceMasterKey& key);

}  // namespace zinq::workspaces
