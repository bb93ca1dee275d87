// Legacy node directory names (64 hex digits) moved to key ids.

#include <cctype>
#include <system_error>

#include "zinq/cli/legacy_node_dirs.hpp"
#include "zinq/core/node_id.hpp"
#include "zinq/fs/file_ops.hpp"
#include "zinq/fs/fs_error.hpp"
#include "zinq/node_mgmt/selection.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::cli {

// Renames node directories named by 64 hex digits to their key ids and rewrites the identity
// marker inside them. The legacy directories are collected from the listing first and renamed
// afterwards. Entries of another kind or length, and names that do not parse as a node id, are
// passed over. The first failure ends the run and leaves earlier renames in place.
std::expected<std::vector<std::string>, std::string> migrate_legacy_node_dirs(
    const std::filesystem::path& host_dir) {
  auto entries = fs::blocking::fs_list_dir(host_dir);
  if (!entries) return std::unexpected(entries.error().to_string());
  struct Legacy {
    std::string hex;
    core::NodeId id;
  };
  std::vector<Legacy> legacy;
  for (const auto& entry : *entries) {
    if (!entry.is_dir || entry.name.size() != 64) continue;
    bool hex = true;
    for (char c : entry.name) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!hex) continue;
    auto id = core::parse_node_id_hex(entry.name);
    if (!id) continue;
    legacy.push_back({entry.name, *id});
  }
  std::vector<std::string> moved;
  for (const auto& dir : legacy) {
    const std::string key = node_mgmt::key_id(dir.id);
    const auto old_path = host_dir / dir.hex;
    const auto new_path = host_dir / key;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a name in use. In
    // that case the rename is skipped.
    if (!std::filesystem::exists(std::filesystem::symlink_status(new_path, ec))) {
      std::filesystem::rename(old_path, new_path, ec);
      if (ec) {
        return std::unexpected("failed to rename " + dir.hex + " \xE2\x86\x92 " + key + ": "
            + ec.message());
      }
    }
    const auto marker = new_path / "identity.dat";
    // Only a marker that exists is rewritten; a directory without one does not gain it.
    if (fs::blocking::fs_exists(marker)) {
      if (auto written = fs::blocking::fs_write_atomic(marker, fs::as_bytes(key)); !written) {
        return std::unexpected(written.error().to_string());
      }
    }
    ZINQ_INFO("zinq_cli", "migrated legacy hex-format node directory to key-id format",
              telemetry::field("hex", dir.hex), telemetry::field("key_id", key));
    moved.push_back(key);
  }
  return moved;
}

}  // namespace zinq::cli
