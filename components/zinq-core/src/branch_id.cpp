/*
 * Builds branch ids as URNs and parses text into ids or references. Ids are made through
 * BranchId::of, so a parsed id carries a URN rebuilt from its UUID, not the caller's spelling. In
 * parse_branch_ref the prefix alone decides: prefixed text with a bad UUID fails and is never
 * retried as a branch name.
 */
#include <zinq/core/branch_id.hpp>

namespace zinq::core {
namespace {

constexpr std::string_view kKind = "branch_id";

}  // namespace

BranchId BranchId::of(const Uuid& uuid) {
  std::string urn(kBranchIdPrefix);
  urn += uuid.to_string();
  return BranchId(std::move(urn), uuid);
}

std::expected<BranchId, NameError> parse_branch_id(std::string_view text) {
  if (!text.starts_with(kBranchIdPrefix)) {
    return std::unexpected(
        NameError::InvalidFormat{kKind, std::string(text), "expected urn:zinq:branch:<uuid>"});
  }
  // The prefix check above keeps this substr in range; a bare prefix hands parse_uuid an empty
  // text.
  auto uuid = parse_uuid(text.substr(kBranchIdPrefix.size()));
  if (!uuid) {
    return std::unexpected(
        NameError::InvalidFormat{kKind, std::string(text), "invalid UUID after prefix"});
  }
  return BranchId::of(*uuid);
}

BranchId new_branch_id() { return BranchId::of(uuid_v4()); }

std::expected<BranchRef, NameError> parse_branch_ref(std::string_view text) {
  if (text.starts_with(kBranchIdPrefix)) {
    auto id = parse_branch_id(text);
    if (!id) return std::unexpected(std::move(id.error()));
    return BranchRef(std::move(*id));
  }
  auto name = branch_name_from_text(text);
  if (!name) return std::unexpected(std::move(name.error()));
  return BranchRef(std::move(*name));
}

}  // namespace zinq::core
