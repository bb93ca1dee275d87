/*
 * Sorts a free-form workspace reference into one of several forms, and picks the one workspace a
 * reference stands for. The forms are tried in a fixed order and the first that fits wins; text
 * that fits none is kept as Text. Matching yields an id when exactly one workspace is left, and
 * otherwise an error text that names the candidates.
 */
#include <zinq/core/workspace_ref.hpp>

#include <array>
#include <vector>

namespace zinq::core {
namespace {

// A prefix known to parse_workspace_id but absent here would send its urns on to the later forms.
constexpr std::array<std::string_view, 5> kUrnPrefixes = {
    "urn:zinq:workspace:", "urn:zinq:wallet:", "urn:zinq:system:", "urn:zinq:host:",
    "urn:zinq:derived:"};

bool has_workspace_prefix(std::string_view text) {
  for (auto prefix : kUrnPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_short_id(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// For a urn these are the last 8 hex digits of its UUID; shorter text comes back whole.
std::string_view short_id_suffix(std::string_view text) {
  return text.size() <= 8 ? text : text.substr(text.size() - 8);
}

std::expected<WorkspaceRef, SecurityError> parse_workspace_ref(std::string_view text) {
  if (has_workspace_prefix(text)) {
    // The prefix settles the form: a bad UUID after it is an error, and the text is not tried as a
    // name.
    auto id = parse_workspace_id(text);
    if (!id) return std::unexpected(SecurityError::InvalidWorkspaceId{id.error().to_string()});
    return WorkspaceRef{WorkspaceRef::Urn{std::move(*id)}};
  }
  if (auto uuid = parse_uuid(text)) return WorkspaceRef{WorkspaceRef::UuidRef{*uuid}};
  // This precedes the name check, so "deadbeef" is read as a short id.
  if (is_short_id(text)) return WorkspaceRef{WorkspaceRef::ShortId{std::string(text)}};
  // Only the last hyphen is tried: a name may hold hyphens itself.
  if (auto dash = text.rfind('-'); dash != std::string_view::npos && dash != 0 &&
                                   dash + 1 != text.size()) {
    // For "my-team-12ab34cd" the name is "my-team" and the suffix "12ab34cd".
    auto suffix = text.substr(dash + 1);
    if (is_short_id(suffix)) {
      if (auto name = workspace_name_from_text(text.substr(0, dash))) {
        return WorkspaceRef{WorkspaceRef::NameWithShortId{std::move(*name), std::string(suffix)}};
      }
    }
  }
  if (slugify(text) == text) {
    if (auto name = workspace_name_from_text(text)) {
      return WorkspaceRef{WorkspaceRef::Name{std::move(*name)}};
    }
  }
  return WorkspaceRef{WorkspaceRef::Text{std::string(text)}};
}

std::expected<WorkspaceId, std::string> decide_workspace_match(
    std::string_view query, std::span<const KnownWorkspace> matches) {
  if (matches.empty()) {
    return std::unexpected("no workspace matches \"" + std::string(query) + "\"");
  }
  if (matches.size() == 1) return matches.front().id;
  std::string text = "ambiguous workspace ref \"" + std::string(query) + "\": matches " +
                     std::to_string(matches.size()) + " workspaces:";
  for (const auto& match : matches) {
    text += "\n  - ";
    text += match.name;
    text += '-';
    text += short_id_suffix(match.id.urn());
    text += " (";
    text += match.id.urn();
    text += ')';
  }
  text += "\n\nUse the name-shortid slug or full URN to disambiguate.";
  return std::unexpected(std::move(text));
}

std::expected<WorkspaceId, std::string> match_workspace_by_uuid(
    const Uuid& uuid, std::span<const KnownWorkspace> known) {
  std::vector<KnownWorkspace> kept;
  for (const auto& workspace : known) {
    if (workspace.id.uuid() == uuid) kept.push_back(workspace);
  }
  return decide_workspace_match(uuid.to_string(), kept);
}

}  // namespace zinq::core
