// The error of this component is the system-wide error's security category,
// core::SecurityError: identities, keys, block encryption, DIDs and node ids, workspace
// references, memberships and authorisation. It is re-exported here so users of the security
// primitives name it where they find them.
#pragma once

#include <string>
#include <string_view>

#include <zinq/core/error/security_error.hpp>

namespace zinq::security {

using SecurityError = core::SecurityError;

// The text that block sealing and opening failures carry.
inline constexpr std::string_view kAeadErrorText = "aead::Error";

// The display text of `error`, e.g. "decryption error: aead::Error".
[[nodiscard]] inline std::string security_error_display(const SecurityError& error) {
  return error.to_string();
}

// The `Encryption` / `Decryption` errors of an AEAD that refused.
[[nodiscard]] inline SecurityError aead_encryption_error() {
  return SecurityError::Encryption{std::string(kAeadErrorText)};
}
[[nodiscard]] inline SecurityError aead_decryption_error() {
  return SecurityError::Decryption{std::string(kAeadErrorText)};
}

}  // namespace zinq::security
