/*
 * Handles the data of workspace query streams: it reads and prints request ids, tests workspace
 * profiles against query criteria, merges two profiles and converts messages to and from CBOR. A
 * caller filters with matches_all_criteria, which asks matches_criterion about one criterion at a
 * time. Facts that a profile does not carry come from the optional CriterionFacts. The encode and
 * decode functions at the end hand over to the generic codec, and nothing here keeps state between
 * calls.
 */
#include "zinq/protocol/records/query_stream.hpp"

#include <algorithm>

namespace zinq::protocol {

// Takes a byte string, with or without tags before it, and refuses any other item. The bytes go
// into a local vector first, so out keeps its old value on every error path.
Decoded<void> WireCodec<RequestId>::read(CborReader& r, RequestId& out) {
  auto head = r.read_head_skip_tags();
  if (!head) return std::unexpected(head.error());
  if (head->major != Major::Bytes) {
    return std::unexpected(RecordError::invalid_type(describe_item(*head), "bytes"));
  }
  std::vector<std::uint8_t> bytes;
  if (auto e = r.read_string_body(*head, &bytes); !e) return e;
  // Must come before the copy: the destination has a fixed size, and a longer string would be
  // written past its end.
  if (bytes.size() != out.size()) {
    return std::unexpected(RecordError::semantic(
        "UUID parsing failed: invalid length: expected 16 bytes, found " +
        std::to_string(bytes.size())));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

void WireCodec<RequestId>::diagnose(std::string& out, const RequestId& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the UUID grouping of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High half first: a byte 0xAF gives index 10, 'a', and then index 15, 'f'.
    out += kDigits[v[i] >> 4];
    out += kDigits[v[i] & 15];
  }
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded, so bytes outside ASCII must match exactly. An empty prefix matches every
// text.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

bool is_owner(const WorkspaceProfile& profile, std::string_view did) {
  return std::ranges::any_of(profile.owner_dids, [&](const std::string& o) { return o == did; });
}

// The same workspace id: UUID, kind and text all equal.
bool same_workspace(const core::WorkspaceId& a, const core::WorkspaceId& b) {
  return a.uuid() == b.uuid() && a.kind() == b.kind() && a.urn() == b.urn();
}

}  // namespace

// A criterion that cannot be decided from the profile passes here, so true means "not ruled out"
// for those kinds. facts may be null.
bool matches_criterion(const WorkspaceCriterion& criterion, const WorkspaceProfile& profile,
                       const CriterionFacts* facts) {
  using C = WorkspaceCriterion;
  return std::visit(
      [&]<class A>(const A& c) -> bool {
        if constexpr (std::is_same_v<A, C::HasKind>) {
          return profile.kind == c.value;
        } else if constexpr (std::is_same_v<A, C::OwnedBy>) {
          return is_owner(profile, c.value);
        } else if constexpr (std::is_same_v<A, C::NamePrefix>) {
          return starts_with_ignoring_ascii_case(profile.name.as_str(), c.value);
        } else if constexpr (std::is_same_v<A, C::IsPublic>) {
          return profile.visibility == Visibility::Public;
        } else if constexpr (std::is_same_v<A, C::MinPageCount>) {
          return profile.page_count >= c.value;
        } else if constexpr (std::is_same_v<A, C::HasMember>) {
          // Owners count as members even without facts. For anyone else a null facts, or an unset
          // is_member, gives false.
          if (is_owner(profile, c.value)) return true;
          return facts && facts->is_member && facts->is_member(profile, c.value);
        } else if constexpr (std::is_same_v<A, C::MountedIn>) {
          // A workspace without a parent matches no MountedIn criterion.
          return profile.parent_id && same_workspace(*profile.parent_id, c.value);
        } else if constexpr (std::is_same_v<A, C::HasId>) {
          return same_workspace(profile.workspace_id, c.value);
        } else {
          // HostedOn (the catalog's hosting records decide) and Unknown.
          return true;
        }
      },
      criterion.value);
}

// The criteria are joined by "and", stopping at the first that fails; an empty list accepts every
// profile.
bool matches_all_criteria(std::span<const WorkspaceCriterion> criteria,
                          const WorkspaceProfile& profile, const CriterionFacts* facts) {
  for (const auto& criterion : criteria) {
    if (!matches_criterion(criterion, profile, facts)) return false;
  }
  return true;
}

// Folds other into kept without comparing their ids, so the caller must pair profiles of the same
// workspace. Local wins over any other source, and each count takes the larger value: page counts
// 3 and 7 give 7. The remaining fields handled here are filled only where kept has none, so a
// value already present stays.
void merge_workspace_profile(WorkspaceProfile& kept, const WorkspaceProfile& other) {
  if (other.source == AddrSource::Local) kept.source = AddrSource::Local;
  kept.page_count = std::max(kept.page_count, other.page_count);
  kept.member_count = std::max(kept.member_count, other.member_count);
  kept.branch_count = std::max(kept.branch_count, other.branch_count);
  kept.mount_count = std::max(kept.mount_count, other.mount_count);
  if (kept.owner_dids.empty()) kept.owner_dids = other.owner_dids;
  if (!kept.caller_role) kept.caller_role = other.caller_role;
  if (!kept.parent_id) kept.parent_id = other.parent_id;
  if (!kept.last_seen) kept.last_seen = other.last_seen;
  if (!kept.last_verified) kept.last_verified = other.last_verified;
}

// Appends to out and leaves what it already holds in place.
void encode_workspace_profile(const WorkspaceProfile& profile, std::vector<std::uint8_t>& out) {
  CborWriter writer;
  write_value(writer, profile);
  const auto& bytes = writer.buffer();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Decoded<WorkspaceProfile> decode_workspace_profile(std::span<const std::uint8_t> payload) {
  return decode<WorkspaceProfile>(payload);
}

std::vector<std::uint8_t> encode_workspace_query_stream_request(
    const WorkspaceQueryStreamRequest& request) {
  return encode(request);
}
std::vector<std::uint8_t> encode_workspace_query_stream_item(const WorkspaceQueryStreamItem& item) {
  return encode(item);
}
std::vector<std::uint8_t> encode_workspace_query_stream_end(const WorkspaceQueryStreamEnd& end) {
  return encode(end);
}
Decoded<WorkspaceQueryStreamRequest> decode_workspace_query_stream_request(
    std::span<const std::uint8_t> payload) {
  return decode<WorkspaceQueryStreamRequest>(payload);
}
Decoded<WorkspaceQueryStreamItem> decode_workspace_query_stream_item(
    std::span<const std::uint8_t> payload) {
  return decode<WorkspaceQueryStreamItem>(payload);
}
Decoded<WorkspaceQueryStreamEnd> decode_workspace_query_stream_end(
    std::span<const std::uint8_t> payload) {
  return decode<WorkspaceQueryStreamEnd>(payload);
}

}  // namespace zinq::protocol
