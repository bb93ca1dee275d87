// Validated names of branches, workspaces and nodes, and the shared checks behind them.
//
// A name can only be obtained through its constructors, so holding one proves the text is
// valid: lower-case ASCII letters, digits and single inner hyphens (branch names add "/"
// between such segments). Workspace and node names are the `slugify` form of free text. Names
// are immutable values, cheap to copy and safe to share between threads.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <zinq/core/name_error.hpp>

namespace zinq::core {

inline constexpr std::size_t kMaxBranchNameBytes = 255;
inline constexpr std::size_t kMaxWorkspaceNameBytes = 63;
inline constexpr std::size_t kMaxNodeNameBytes = 63;

// Checks, in this order: empty (Empty); a hyphen first or last (SegmentBoundaryHyphen with the
// whole text); "--" anywhere (ConsecutiveHyphens); a character other than "-", an ASCII digit
// or lower-case letter (InvalidCharacter with its byte offset). Bytes that are not valid UTF-8
// are reported as U+FFFD at their offset. `kind` must be a string literal.
[[nodiscard]] std::expected<void, NameError> check_name_format(std::string_view text,
                                                               std::string_view kind);

// Lower-cases ASCII letters, keeps ASCII letters and digits, turns every run of other
// characters into one "-", and trims hyphens at both ends. Empty when `text` has no ASCII
// letter or digit.
[[nodiscard]] std::string slugify(std::string_view text);

namespace detail {

// The text and comparisons shared by the three name types; `Tag` keeps them distinct.
template <class Tag>
class ValidatedName {
 public:
  [[nodiscard]] std::string_view as_str() const { return text_; }
  [[nodiscard]] const std::string& str() const { return text_; }
  [[nodiscard]] std::string to_string() const { return text_; }

  friend bool operator==(const ValidatedName&, const ValidatedName&) = default;
  friend std::strong_ordering operator<=>(const ValidatedName& a, const ValidatedName& b) {
    return a.text_ <=> b.text_;
  }

 protected:
  explicit ValidatedName(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

struct BranchNameTag {};
struct WorkspaceNameTag {};
struct NodeNameTag {};

}  // namespace detail

// A branch name: 1 to 255 bytes of "/"-separated segments, each passing check_name_format.
class BranchName : public detail::ValidatedName<detail::BranchNameTag> {
 private:
  explicit BranchName(std::string text) : ValidatedName(std::move(text)) {}
  friend std::expected<BranchName, NameError> validate_branch_name(std::string text);
};

// A workspace name: a slug of at most 63 bytes.
class WorkspaceName : public detail::ValidatedName<detail::WorkspaceNameTag> {
 private:
  explicit WorkspaceName(std::string text) : ValidatedName(std::move(text)) {}
  friend std::expected<WorkspaceName, NameError> workspace_name_from_text(std::string_view text);
};

// A node name: a slug of at most 63 bytes.
class NodeName : public detail::ValidatedName<detail::NodeNameTag> {
 private:
  explicit NodeName(std::string text) : ValidatedName(std::move(text)) {}
  friend std::expected<NodeName, NameError> node_name_from_text(std::string_view text);
};

// Validates a branch name whose ASCII letters the caller has already lower-cased: Empty,
// TooLong (over 255 bytes), EmptySegment (first empty "/"-segment), or the segment's own
// check_name_format error (offsets and segment text relative to the segment).
[[nodiscard]] std::expected<BranchName, NameError> validate_branch_name(std::string text);
// Lower-case ASCII A-Z (nothing else changes), then validate_branch_name.
[[nodiscard]] std::expected<BranchName, NameError> branch_name_from_text(std::string_view text);
[[nodiscard]] std::expected<BranchName, NameError> parse_branch_name(std::string text);
// "main".
[[nodiscard]] BranchName default_branch_name();

// slugify, then TooLong (slug over 63 bytes, counting the slug) or check_name_format (Empty
// when the input has no ASCII letter or digit).
[[nodiscard]] std::expected<WorkspaceName, NameError> workspace_name_from_text(
    std::string_view text);
[[nodiscard]] std::expected<WorkspaceName, NameError> workspace_name_from_string(std::string text);
// "unnamed".
[[nodiscard]] WorkspaceName default_workspace_name();

// As for workspace names, with the kind word "node".
[[nodiscard]] std::expected<NodeName, NameError> node_name_from_text(std::string_view text);
[[nodiscard]] std::expected<NodeName, NameError> node_name_from_string(std::string text);

}  // namespace zinq::core

template <>
struct std::hash<zinq::core::BranchName> {
  std::size_t operator()(const zinq::core::BranchName& n) const noexcept {
    return std::hash<std::string_view>{}(n.as_str());
  }
};
template <>
struct std::hash<zinq::core::WorkspaceName> {
  std::size_t operator()(const zinq::core::WorkspaceName& n) const noexcept {
    return std::hash<std::string_view>{}(n.as_str());
  }
};
template <>
struct std::hash<zinq::core::NodeName> {
  std::size_t operator()(const zinq::core::NodeName& n) const noexcept {
    return std::hash<std::string_view>{}(n.as_str());
  }
};
