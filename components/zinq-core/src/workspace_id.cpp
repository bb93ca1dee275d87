/*
 * Builds and parses workspace ids: a prefix that tells the kind, then a UUID. One table ties kinds
 * to prefixes, for parsing as well as for writing. Parsed ids, new random ids and host ids all go
 * through WorkspaceId::of, so the stored urn is composed anew from kind and UUID instead of being
 * copied from the input.
 */
#include <zinq/core/workspace_id.hpp>

#include <array>
#include <cstring>

#include "key_text.hpp"

namespace zinq::core {
namespace {

constexpr std::string_view kKind = "workspace_id";

struct KindInfo {
  WorkspaceKind kind;
  std::string_view prefix;
  std::string_view name;
};

// In the order the parser tries them.
constexpr std::array<KindInfo, 5> kKinds = {{
    {WorkspaceKind::Workspace, "urn:zinq:workspace:", "workspace"},
    {WorkspaceKind::Wallet, "urn:zinq:wallet:", "wallet"},
    {WorkspaceKind::System, "urn:zinq:system:", "system"},
    {WorkspaceKind::HostRoot, "urn:zinq:host:", "host_root"},
    {WorkspaceKind::Derived, "urn:zinq:derived:", "derived"},
}};

// The enumerator's value is the row number, so the rows of kKinds must keep the order of the
// enum's values.
const KindInfo& info(WorkspaceKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view workspace_kind_prefix(WorkspaceKind kind) { return info(kind).prefix; }
std::string_view workspace_kind_name(WorkspaceKind kind) { return info(kind).name; }

WorkspaceId WorkspaceId::of(WorkspaceKind kind, const Uuid& uuid) {
  // The urn in one allocation (the same text as prefix + uuid.to_string()).
  const std::string_view prefix = workspace_kind_prefix(kind);
  std::string urn;
  // 36 is the length of the hyphenated text that append_text adds.
  urn.reserve(prefix.size() + 36);
  urn.append(prefix);
  uuid.append_text(urn);
  return WorkspaceId(std::move(urn), uuid, kind);
}

std::expected<WorkspaceId, NameError> parse_workspace_id(std::string_view text) {
  for (const auto& candidate : kKinds) {
    if (!text.starts_with(candidate.prefix)) continue;
    // parse_uuid also takes 32 bare digits, braces and upper case here; WorkspaceId::of then
    // writes the lower-case hyphenated form.
    auto uuid = parse_uuid(text.substr(candidate.prefix.size()));
    if (!uuid) {
      return std::unexpected(
          NameError::InvalidFormat{kKind, std::string(text), "invalid UUID after prefix"});
    }
    return WorkspaceId::of(candidate.kind, *uuid);
  }
  return std::unexpected(NameError::InvalidFormat{
      kKind, std::string(text), "expected urn:zinq:{workspace,wallet,host,system,derived}:<uuid>"});
}

std::expected<WorkspaceId, KeyTextError> workspace_id_from_utf8(
    std::span<const std::uint8_t> bytes) {
  auto text = detail::utf8_text(bytes);
  if (!text) return std::unexpected(KeyTextError{text.error()});
  auto id = parse_workspace_id(*text);
  if (!id) return std::unexpected(KeyTextError{std::move(id.error())});
  return std::move(*id);
}

WorkspaceId new_workspace_id() { return WorkspaceId::of(WorkspaceKind::Workspace, uuid_v4()); }

// The same key gives the same id, since uuid_v5 hashes namespace and key and draws nothing at
// random.
WorkspaceId host_workspace_id(const Ed25519PublicKey& node_key) {
  return WorkspaceId::of(WorkspaceKind::HostRoot, uuid_v5(kHostWorkspaceNamespace, node_key));
}

}  // namespace zinq::core
