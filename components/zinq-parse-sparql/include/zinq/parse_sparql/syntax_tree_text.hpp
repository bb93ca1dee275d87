// Text forms of a syntax tree, for tests, diagnostics and tools.
#pragma once

#include <string>

#include <zinq/parse_sparql/syntax_node.hpp>

namespace zinq::parse_sparql {

struct SyntaxTreeTextOptions {
  // Print whitespace and comment leaves too (as their text). Off by default: trees are then
  // compared by structure alone.
  bool trivia = false;
};

// The tree as nested kinds on one line: an interior node prints as `Kind(child child ...)`, a
// leaf as its token text, an Error leaf as `Error:text`. So «SELECT * {}» prints as
// `Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ }))))`; the Variable
// node of an expression prints `Variable(?x)` while a bare variable leaf prints `?x`.
[[nodiscard]] std::string syntax_tree_text(const SyntaxNode& node,
                                           SyntaxTreeTextOptions options = {});

// The leaves' texts concatenated in order: the source text the tree was parsed from, when the
// tree holds every token.
[[nodiscard]] std::string syntax_tree_source(const SyntaxNode& node);

}  // namespace zinq::parse_sparql
