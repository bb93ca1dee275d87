#include <zinq/branch/branch_file.hpp>

#include <zinq/core/error/storage_error.hpp>

namespace zinq::branch {

std::string branch_file_stem(std::string_view id) {
  if (id.starts_with(core::kBranchIdPrefix)) return std::string(id.substr(core::kBranchIdPrefix.size()));
  return std::string(id);
}

std::string branch_file_name(std::string_view id) { return branch_file_stem(id) + ".cbor"; }

std::expected<std::vector<std::uint8_t>, core::SystemError> serialize_branch_entry(
    const BranchEntry& entry) {
  // The codec's writer works in memory and has no failure of its own; the error form stays for
  // callers, who log it like a failed write.
  return protocol::encode(entry);
}

std::expected<BranchEntry, core::SystemError> deserialize_branch_entry(
    std::span<const std::uint8_t> content, std::string_view path) {
  auto entry = protocol::decode<BranchEntry>(content);
  if (!entry) {
    return std::unexpected(core::StorageError::Read{"failed to deserialize branch file " +
                                                    std::string(path) + ": " +
                                                    entry.error().to_string()});
  }
  return std::move(*entry);
}

}  // namespace zinq::branch
