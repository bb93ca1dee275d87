/*
 * Loads and saves the identities.toml manifest of a config directory. Loading reads the text,
 * parses it and drops repeated hosts; saving makes the directory, serializes and writes the file
 * atomically.
 */
#include "zinq/fs/identity_manifest.hpp"

#include "zinq/fs/file_ops.hpp"

namespace zinq::fs {

std::filesystem::path identity_manifest_path(const std::filesystem::path& dir) {
  return dir / "identities.toml";
}

namespace blocking {

std::expected<void, FsError> ensure_config_dir(const std::filesystem::path& dir) {
  return fs_create_dir_all(dir);
}

std::expected<std::optional<IdentityManifest>, FsError> read_identity_manifest(
    const std::filesystem::path& dir) {
  const auto path = identity_manifest_path(dir);
  auto text = fs_read_to_string(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // An absent file is a success with an empty optional, so callers can tell it from an unreadable
  // or malformed one.
  if (!*text) return std::optional<IdentityManifest>{};
  auto manifest = parse_identity_manifest(**text);
  if (!manifest) {
    return std::unexpected(FsError::read(display_path(path), "invalid TOML: " + manifest.error()));
  }
  // Repeats are dropped without an error, and the file on disk stays as it was.
  drop_repeated_hosts(manifest->host);
  return std::optional<IdentityManifest>(std::move(*manifest));
}

std::expected<void, FsError> write_identity_manifest(const std::filesystem::path& dir,
                                                     const IdentityManifest& manifest) {
  if (auto made = ensure_config_dir(dir); !made) return made;
  const auto path = identity_manifest_path(dir);
  // Serialization finishes before the file is touched, so a failure here leaves the existing
  // manifest in place.
  auto text = serialize_identity_manifest(manifest);
  if (!text) {
    return std::unexpected(
        FsError::write(display_path(path), "failed to serialize manifest: " + text.error()));
  }
  return fs_write_atomic(path, as_bytes(*text));
}

}  // namespace blocking
}  // namespace zinq::fs
