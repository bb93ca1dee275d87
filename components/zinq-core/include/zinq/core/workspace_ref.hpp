// WorkspaceRef: a workspace as a user names it on the command line (full URN, bare UUID,
// short id, name with short id, name, or other text), and the two deciding steps that turn
// the workspaces a node lists into exactly one id or an explanation. Plain values.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <zinq/core/error/security_error.hpp>
#include <zinq/core/name.hpp>
#include <zinq/core/uuid.hpp>
#include <zinq/core/workspace_id.hpp>

namespace zinq::core {

struct WorkspaceRef {
  struct Urn {
    WorkspaceId id;
    bool operator==(const Urn&) const = default;
  };
  struct UuidRef {
    Uuid uuid;
    bool operator==(const UuidRef&) const = default;
  };
  // Eight hexadecimal characters, as typed.
  struct ShortId {
    std::string text;
    bool operator==(const ShortId&) const = default;
  };
  struct NameWithShortId {
    WorkspaceName name;
    std::string short_id;  // as typed
    bool operator==(const NameWithShortId&) const = default;
  };
  struct Name {
    WorkspaceName name;
    bool operator==(const Name&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  using Variant = std::variant<Urn, UuidRef, ShortId, NameWithShortId, Name, Text>;
  Variant value;

  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const WorkspaceRef&) const = default;
};

// A known workspace as the resolver hands it in.
struct KnownWorkspace {
  WorkspaceId id;
  std::string name;
};

// Fails only on a text with a workspace URN prefix whose rest is no UUID:
// InvalidWorkspaceId around the workspace-id parser's display.
[[nodiscard]] std::expected<WorkspaceRef, SecurityError> parse_workspace_ref(std::string_view text);

// Exactly 8 bytes, each an ASCII hexadecimal digit of either case.
[[nodiscard]] bool is_short_id(std::string_view text);

// The last 8 characters of a workspace URN or node id; a shorter text is returned whole.
[[nodiscard]] std::string_view short_id_suffix(std::string_view text);

// The canonical id of `kind` and `uuid`.
[[nodiscard]] inline WorkspaceId workspace_id_from_parts(WorkspaceKind kind, const Uuid& uuid) {
  return WorkspaceId::of(kind, uuid);
}

// No match, the one match, or an ambiguity listing every match.
[[nodiscard]] std::expected<WorkspaceId, std::string> decide_workspace_match(
    std::string_view query, std::span<const KnownWorkspace> matches);

// The one known workspace whose id carries `uuid`, of any kind.
[[nodiscard]] std::expected<WorkspaceId, std::string> match_workspace_by_uuid(
    const Uuid& uuid, std::span<const KnownWorkspace> known);

}  // namespace zinq::core
