/*
 * Turns free text into workspace and node names, and checks branch names, reporting a refusal as a
 * NameError tagged with the kind of name. Workspace and node text is slugified first, then
 * measured, then checked, so case and punctuation are repaired rather than refused. Branch text is
 * never slugified: parse_branch_name lower-cases ASCII letters, and validate_branch_name changes
 * nothing. Both routes end in check_name_format, which knows no slashes, so the branch code must
 * split the text before calling it.
 */
#include <zinq/core/name.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "utf8.hpp"

namespace zinq::core {
namespace {

constexpr std::string_view kBranchKind = "branch";
constexpr std::string_view kWorkspaceKind = "workspace";
constexpr std::string_view kNodeKind = "node";

// Bytes of 0x80 and above fail both ranges whether char is signed or not, and no locale is
// consulted.
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// The steps shared by workspace and node names.
std::expected<std::string, NameError> slug_name(std::string_view text, std::size_t maximum,
                                                std::string_view kind) {
  std::string slug = slugify(text);
  if (slug.size() > maximum) return std::unexpected(NameError::TooLong{slug.size(), maximum, kind});
  // A slug can fail here only by being empty: "!!!" slugifies to "" and gives Empty.
  if (auto ok = check_name_format(slug, kind); !ok) return std::unexpected(std::move(ok.error()));
  return slug;
}

}  // namespace

std::expected<void, NameError> check_name_format(std::string_view text, std::string_view kind) {
  if (text.empty()) return std::unexpected(NameError::Empty{kind});
  if (text.front() == '-' || text.back() == '-') {
    return std::unexpected(NameError::SegmentBoundaryHyphen{std::string(text), kind});
  }
  if (text.find("--") != std::string_view::npos) {
    return std::unexpected(NameError::ConsecutiveHyphens{kind});
  }
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-' || is_ascii_lower_or_digit(text[i])) {
      ++i;
      continue;
    }
    // Everything before `i` was ASCII, so `i` is where a character starts, and decoding lets the
    // error carry the whole character instead of one byte of it.
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = detail::decode_utf8(text, i, len, valid);
    return std::unexpected(NameError::InvalidCharacter{c, i, kind});
  }
  return {};
}

// A hyphen is written only when a kept character follows a separator and something precedes it,
// which drops separators at both ends: " My--App! " becomes "my-app".
std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool separator = false;
  for (char raw : text) {
    const char c = ascii_lower(raw);
    if (is_ascii_lower_or_digit(c)) {
      if (separator && !out.empty()) out += '-';
      separator = false;
      out += c;
    } else {
      // Every byte of a non-ASCII character is a separator too, so a character counts once.
      separator = true;
    }
  }
  return out;
}

std::expected<BranchName, NameError> validate_branch_name(std::string text) {
  if (text.empty()) return std::unexpected(NameError::Empty{kBranchKind});
  if (text.size() > kMaxBranchNameBytes) {
    return std::unexpected(NameError::TooLong{text.size(), kMaxBranchNameBytes, kBranchKind});
  }
  const std::string_view view = text;
  // Counts segments from zero: "a//b" is refused at position 1, and so is "a/", whose last segment
  // is empty.
  std::size_t position = 0;
  std::size_t start = 0;
  // Empty segments are reported before any other segment fault.
  while (true) {
    const std::size_t slash = view.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? view.size() : slash;
    if (end == start) return std::unexpected(NameError::EmptySegment{position, kBranchKind});
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    ++position;
  }
  start = 0;
  while (true) {
    const std::size_t slash = view.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? view.size() : slash;
    // Each segment is checked alone, so "feat/-x" is refused although the whole text neither
    // starts nor ends with a hyphen.
    if (auto ok = check_name_format(view.substr(start, end - start), kBranchKind); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // `view` points into `text`, so the move must come after its last use.
  return BranchName(std::move(text));
}

std::expected<BranchName, NameError> branch_name_from_text(std::string_view text) {
  return parse_branch_name(std::string(text));
}

std::expected<BranchName, NameError> parse_branch_name(std::string text) {
  // Non-ASCII bytes pass through unchanged and are refused by the format check.
  for (char& c : text) c = ascii_lower(c);
  return validate_branch_name(std::move(text));
}

BranchName default_branch_name() {
  // Initialized once, even when threads race to the first call; callers receive copies.
  static const BranchName main = [] {
    auto name = validate_branch_name("main");
    if (!name) fatal("default branch name is valid");
    return *std::move(name);
  }();
  return main;
}

std::expected<WorkspaceName, NameError> workspace_name_from_text(std::string_view text) {
  auto slug = slug_name(text, kMaxWorkspaceNameBytes, kWorkspaceKind);
  if (!slug) return std::unexpected(std::move(slug.error()));
  return WorkspaceName(*std::move(slug));
}

std::expected<WorkspaceName, NameError> workspace_name_from_string(std::string text) {
  return workspace_name_from_text(text);
}

WorkspaceName default_workspace_name() {
  // Made once: every workspace record starts from it before its own name is read.
  static const WorkspaceName unnamed = [] {
    auto name = workspace_name_from_text("unnamed");
    if (!name) fatal("default workspace name is valid");
    return *std::move(name);
  }();
  return unnamed;
}

std::expected<NodeName, NameError> node_name_from_text(std::string_view text) {
  auto slug = slug_name(text, kMaxNodeNameBytes, kNodeKind);
  if (!slug) return std::unexpected(std::move(slug.error()));
  return NodeName(*std::move(slug));
}

std::expected<NodeName, NameError> node_name_from_string(std::string text) {
  return node_name_from_text(text);
}

}  // namespace zinq::core
