// Where a workspace's blocks live: the BLAKE3 digest of the workspace id's text names the
// workspace's directory under the store root, two shard levels deep, so an id never reaches
// the file system as a path. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zinq::zivurerav {

using WorkspaceHash = std::array<std::uint8_t, 32>;

// BLAKE3 of the id's UTF-8 bytes exactly as given (not normalised).
[[nodiscard]] WorkspaceHash workspace_hash(std::string_view workspace_id);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string workspace_hash_hex(const WorkspaceHash& hash);

// The two shard directory names: hex digits 1-2 and 3-4.
[[nodiscard]] std::pair<std::string, std::string> workspace_dir_shards(const WorkspaceHash& hash);

// root / h0h1 / h2h3 / all 64 digits.
[[nodiscard]] std::filesystem::path workspace_dir_path(const std::filesystem::path& root,
                                                       const WorkspaceHash& hash);

}  // namespace zinq::zivurerav
