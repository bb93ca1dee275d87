/*
 * Supplies fixed "unset" values for workspace ids and IRIs, checks a block entry's data against
 * the BLAKE3 hash it carries, and validates shape ids and the keys they are stored under.
 */
#include <unordered_set>

#include "zinq/core/blake3.hpp"
#include "zinq/protocol/records/replication.hpp"
#include "zinq/protocol/records/shacl.hpp"

namespace zinq::protocol {

core::WorkspaceId unset_workspace_id() {
  // Built once, on the first call; callers get their own copy.
  static const core::WorkspaceId unset =
      core::WorkspaceId::of(core::WorkspaceKind::Workspace, core::Uuid{});
  return unset;
}

iri::Iri unset_iri() {
  static const iri::Iri unset = iri::Iri::known("urn:zinq:unset");
  return unset;
}

bool block_entry_cid_matches(const BlockEntry& entry) {
  return core::blake3(std::span<const std::uint8_t>(entry.data)) == entry.cid;
}

namespace detail {

// The set holds views into the caller's strings, and the first id that repeats is the one
// reported.
Decoded<void> check_unique_shape_ids(std::span<const std::string_view> ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (auto id : ids) {
    if (!seen.insert(id).second) return std::unexpected(RecordError::duplicate_field(id));
  }
  return {};
}

Decoded<void> check_shape_key(std::string_view key, std::string_view id) {
  if (key == id) return {};
  std::string message = "invalid value: shape key ";
  append_quoted(message, key);
  message += ", expected the shape's id ";
  append_quoted(message, id);
  return std::unexpected(RecordError::semantic(std::move(message)));
}

}  // namespace detail
}  // namespace zinq::protocol
