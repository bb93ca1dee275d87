// WorkspaceId: "urn:zinq:<kind>:<uuid>", held with its UUID and kind. The canonical text uses the
// lower-case hyphenated UUID; parsing accepts any standard UUID spelling and canonicalises it.
// The host workspace's id is derived from the node key and a wallet's from its user id, under
// fixed namespaces, so every node computes the same text. Immutable, safe to share.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <zinq/core/name_error.hpp>
#include <zinq/core/node_id.hpp>
#include <zinq/core/utf8_error.hpp>
#include <zinq/core/uuid.hpp>

namespace zinq::core {

enum class WorkspaceKind : std::uint8_t {
  Workspace = 0,  // "urn:zinq:workspace:"
  Wallet = 1,     // "urn:zinq:wallet:"
  System = 2,     // "urn:zinq:system:"
  HostRoot = 3,   // "urn:zinq:host:"
  Derived = 4,    // "urn:zinq:derived:"
};

// "urn:zinq:workspace:", "urn:zinq:wallet:", ...
[[nodiscard]] std::string_view workspace_kind_prefix(WorkspaceKind kind);
// The serialised name: "workspace", "wallet", "system", "host_root", "derived".
[[nodiscard]] std::string_view workspace_kind_name(WorkspaceKind kind);

// Namespaces of the derived ids (UUID version 5); part of the shared format.
inline constexpr Uuid kHostWorkspaceNamespace{{0x7F, 0x3A, 0x9C, 0x1B, 0xD4, 0x2E, 0x4F, 0x8A, 0xB7,
                                               0x01, 0xE5, 0xF6, 0x0A, 0xC3, 0x88, 0xD9}};
inline constexpr Uuid kWalletNamespace{{0xA3, 0x5E, 0x17, 0x4B, 0xF8, 0x91, 0x42, 0xCD, 0x9E, 0x0F,
                                        0xB2, 0xD7, 0x63, 0x8A, 0xC4, 0x15}};

class WorkspaceId {
 public:
  [[nodiscard]] const std::string& urn() const { return urn_; }
  [[nodiscard]] const Uuid& uuid() const { return uuid_; }
  [[nodiscard]] WorkspaceKind kind() const { return kind_; }

  // Builds the canonical id of `kind` and `uuid`.
  [[nodiscard]] static WorkspaceId of(WorkspaceKind kind, const Uuid& uuid);

  friend bool operator==(const WorkspaceId& a, const WorkspaceId& b) { return a.urn_ == b.urn_; }
  friend std::strong_ordering operator<=>(const WorkspaceId& a, const WorkspaceId& b) {
    return a.urn_ <=> b.urn_;
  }

 private:
  WorkspaceId(std::string urn, const Uuid& uuid, WorkspaceKind kind)
      : urn_(std::move(urn)), uuid_(uuid), kind_(kind) {}

  std::string urn_;
  Uuid uuid_;
  WorkspaceKind kind_;
};

// Fails with InvalidFormat of kind "workspace_id": "expected
// urn:zinq:{workspace,wallet,host,system,derived}:<uuid>" or "invalid UUID after prefix".
[[nodiscard]] std::expected<WorkspaceId, NameError> parse_workspace_id(std::string_view text);
// The key decoder of stores keyed by workspace id.
[[nodiscard]] std::expected<WorkspaceId, KeyTextError> workspace_id_from_utf8(
    std::span<const std::uint8_t> bytes);
// A fresh random id of kind Workspace.
[[nodiscard]] WorkspaceId new_workspace_id();
// The host workspace of the node with this key (kind HostRoot).
[[nodiscard]] WorkspaceId host_workspace_id(const Ed25519PublicKey& node_key);

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::WorkspaceId> {
  std::size_t operator()(const zinq::core::WorkspaceId& id) const noexcept {
    return std::hash<std::string>{}(id.urn());
  }
};
