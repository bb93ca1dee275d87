// SyntaxNode: one node of the SPARQL syntax tree that `parse_sparql_syntax` builds.
//
// The tree keeps every token the parser read: each becomes a leaf holding a copy of the token's
// exact text and its byte span, whitespace and comments included, so the leaves of a tree read
// in order give back the text they were parsed from. Interior nodes hold children in source
// order, no text, and the span from their first child's start to their last child's end (0 to 0
// when they have none). A node owns its children; the root owns the whole tree. Nothing borrows
// the source text. A tree is a plain value: copy, move and share it read-only between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <zinq/parse_sparql/syntax_kind.hpp>

namespace zinq::parse_sparql {

struct SyntaxNode {
  SparqlSyntaxKind kind = SparqlSyntaxKind::Root;
  std::optional<std::string> text;  // present exactly on leaves
  std::size_t start = 0;            // byte offset of the first byte covered
  std::size_t end = 0;              // byte offset one past the last byte covered
  std::vector<SyntaxNode> children;

  [[nodiscard]] bool is_leaf() const { return text.has_value(); }
  // Whitespace and comment leaves.
  [[nodiscard]] bool is_trivia() const {
    return is_leaf() && (kind == SparqlSyntaxKind::Whitespace || kind == SparqlSyntaxKind::Comment);
  }

  friend bool operator==(const SyntaxNode&, const SyntaxNode&) = default;
};

}  // namespace zinq::parse_sparql
