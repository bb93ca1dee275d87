#pragma once
// The age identity that lets installed services read the encrypted values of their env files.
// An install run as root finds the invoking user's key and provisions it as the system key file
// for the services' account. The key is a secret: it is read, passed on and written, never
// printed or logged.
//
// Only documented key files are read: the file named by ZINQ_AGE_IDENTITY_FILE, the system key
// file, the env-file loader's `<config dir>/age/identity.txt`, and, when the run is elevated on
// behalf of SUDO_USER, that user's own `<home>/.config/zinq/age/identity.txt`. Every file must be
// a regular file (not a symbolic link) of its expected owner, closed to group and others.

#include <filesystem>
#include <optional>
#include <string>

#include "zinq/node_identity/env.hpp"

namespace zinq::cli {

inline constexpr std::string_view kAgeSecretKeyPrefix = "AGE-SECRET-KEY-";

struct AgeKeyPlaces {
  std::filesystem::path system_key_file = "/etc/zinq/age.key";
  // Where SUDO_USER's home is looked up; none: the system's user database.
  std::optional<std::filesystem::path> sudo_user_home;
};

// The file's text trimmed of white space when it is not empty and the file is a regular file
// owned by `owner`, not open to group or others, and smaller than 64 KiB; nothing otherwise.
[[nodiscard]] std::optional<std::string> read_trimmed_key_file(const std::filesystem::path& file,
                                                               unsigned owner);

// The first key of the documented places, in the order above; nothing when none holds one.
[[nodiscard]] std::optional<std::string> discover_age_key(const node_identity::Env& env,
                                                          const AgeKeyPlaces& places = {});

// What provisioning the system key file did.
enum class AgeKeyProvision { Written, AlreadyPresent };

// Writes `key` as `file` when nothing is there yet (an existing file is never replaced): the
// directory made 0755 when missing, the key written to a new temporary file (0600, O_EXCL,
// O_NOFOLLOW), fsynced, given to `account` (which must exist), linked into place and the
// directory fsynced. Errors never contain the key.
[[nodiscard]] std::expected<AgeKeyProvision, std::string> provision_system_age_key(
    const std::filesystem::path& file, const std::string& key, const std::string& account);

}  // namespace zinq::cli
