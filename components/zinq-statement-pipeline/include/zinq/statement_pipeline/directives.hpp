// Query directives: small instructions that travel beside a query text (which reasoning to
// apply, whether to explain, which branch or workspace is meant). A text carries them in
// comment lines of the form "# zinq-<key>: <value>", which the SPARQL parser skips; a caller
// may add its own, with a higher precedence. Of all of them only the reasoner directive is
// acted on (by the reasoning stage of the query pipeline); the others are carried along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zinq::statement_pipeline {

enum class DirectiveKind : std::uint8_t { Branch, Explain, Reasoner, Workspace };

// Precedence of a directive read from a comment line, and of the reasoner directive that the
// SPARQL service builds from a request.
inline constexpr std::uint8_t kCommentPrecedence = 1;
inline constexpr std::uint8_t kRequestPrecedence = 4;

struct QueryDirective {
  // The byte range of a comment directive's whole line (without its terminator, surrounding
  // white space included); absent for a directive a caller supplies.
  std::optional<std::pair<std::size_t, std::size_t>> span;
  DirectiveKind kind = DirectiveKind::Reasoner;
  // Branch, reasoner and workspace: the value text. Explain: `flag`.
  std::string value;
  bool flag = false;
  std::uint8_t precedence = kCommentPrecedence;
  // Whether this entry counts for its kind (several of equal precedence may).
  bool in_effect = false;
  friend bool operator==(const QueryDirective&, const QueryDirective&) = default;
};

using DirectiveList = std::vector<QueryDirective>;

// The directives of the text's comment lines, in line order; never fails. The scan knows
// nothing of SPARQL: a line of a multi-line string literal that looks like a directive is one.
[[nodiscard]] DirectiveList parse_query_directives(std::string_view text);

// Appends the directive, then marks in effect exactly the entries of its kind that have the
// highest precedence of that kind.
void add_query_directive(DirectiveList& list, QueryDirective directive);

// The value of the first reasoner directive in effect.
[[nodiscard]] std::optional<std::string> reasoner_directive_value(const DirectiveList& list);

// Unicode White_Space trimmed from both ends (or the start only).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);

}  // namespace zinq::statement_pipeline
