#pragma once
// Node directories of earlier installations, named by the 64 hexadecimal digits of the node's
// key, moved to the current name (the key id, "z6Mk...") before an install adds nodes.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zinq::cli {

// The key ids of the directories moved, in order; a directory whose new name is taken stays
// where it is (only the new directory's identity.dat is brought up to date). Stops at the first
// failure: "failed to rename {hex} → {key id}: {}", or the identity file's write error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> migrate_legacy_node_dirs(
    const std::filesystem::path& host_dir);

}  // namespace zinq::cli
