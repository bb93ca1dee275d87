/*
 * Maps a workspace id to its directory under the store root: the id's BLAKE3 hash, written in hex,
 * names the directory and its two shard levels.
 */
#include "zinq/zivurerav/workspace_hash.hpp"

#include <zinq/core/blake3.hpp>

namespace zinq::zivurerav {

WorkspaceHash workspace_hash(std::string_view workspace_id) {
  return core::blake3(workspace_id);
}

// Writes the high nibble first, two digits per byte, so 0x0a becomes "0a".
std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string workspace_hash_hex(const WorkspaceHash& hash) { return hex_encode_lower(hash); }

std::pair<std::string, std::string> workspace_dir_shards(const WorkspaceHash& hash) {
  std::string hex = workspace_hash_hex(hash);
  return {hex.substr(0, 2), hex.substr(2, 2)};
}

// A hash starting with bytes ab cd gives root/ab/cd/abcd…, the full hex last.
std::filesystem::path workspace_dir_path(const std::filesystem::path& root,
                                         const WorkspaceHash& hash) {
  std::string hex = workspace_hash_hex(hash);
  return root / hex.substr(0, 2) / hex.substr(2, 2) / hex;
}

}  // namespace zinq::zivurerav
