// Lowering: turns a syntax tree without errors into the statement model. One Lowering object
// lowers one tree; it numbers the bracketed blank nodes it meets and is not shared.
//
// It reads each node by the kinds of its children, skipping whitespace and comments, and takes
// the first child of the kind it wants. The parser has already refused every text that misses a
// required part, so the neutral values used for a missing child (an empty group, an empty-named
// variable) are met only in trees built by hand.
//
// Split by case: lower_statement.cpp (root, prologue, pragmas), lower_query.cpp (query forms,
// modifiers, VALUES), lower_update.cpp (updates, branch statements), lower_pattern.cpp (groups
// and triples), lower_term.cpp (terms and escapes), lower_path.cpp, lower_expression.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/parse_sparql/model/statement.hpp>
#include <zinq/parse_sparql/syntax_node.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::parse_sparql::detail {

template <typename T>
using Lowered = std::expected<T, tokenizer::ParseError>;

using K = SparqlSyntaxKind;

// ---- Reading the tree (lower_statement.cpp)

// The children that are not whitespace or comments, in order.
[[nodiscard]] std::vector<const SyntaxNode*> significant_children(const SyntaxNode& node);
// A leaf's text, else the first non-empty text of a descendant, depth first; "" when none.
[[nodiscard]] std::string_view node_text(const SyntaxNode& node);
[[nodiscard]] model::TextSpan span_of(const SyntaxNode& node);
// A Keyword child whose text is `word`, ignoring ASCII case.
[[nodiscard]] bool keyword_is(const SyntaxNode& node, std::string_view word);
[[nodiscard]] bool has_keyword(const SyntaxNode& node, std::string_view word);
[[nodiscard]] const SyntaxNode* first_child_of(const SyntaxNode& node, SparqlSyntaxKind kind);
[[nodiscard]] bool is_term_kind(SparqlSyntaxKind kind);
[[nodiscard]] bool is_expression_kind(SparqlSyntaxKind kind);
[[nodiscard]] bool is_iri_kind(SparqlSyntaxKind kind);
// The error of the lowering: line 0, column 0 and the byte offset of the node at fault.
[[nodiscard]] tokenizer::ParseError lowering_error(std::size_t offset, std::string found,
                                                   std::string expected);

// ---- Texts (lower_term.cpp)

// The text between the quotes of a string token, escape sequences decoded; nullopt when an
// escape is malformed or names no Unicode scalar value.
[[nodiscard]] std::optional<std::string> decode_string_token(std::string_view token);
// An IRI token's text without brackets, \u and \U escapes decoded.
[[nodiscard]] std::optional<std::string> decode_iri_token(std::string_view token);
// A prefixed name split at its first colon, the local part's "\x" escapes decoded.
[[nodiscard]] model::PrefixedIri split_prefixed_name(std::string_view text, model::TextSpan span);

// ---- Templates and data blocks (lower_template.cpp)

struct TemplateRules {
  bool variables = true;
  bool blank_nodes = true;
  bool graphs = true;        // GRAPH blocks, one level deep
  std::string_view expected;  // what the error says was expected
};
// The first element or term of `group` that `rules` do not admit, as an error.
[[nodiscard]] Lowered<void> check_template(const model::GroupPattern& group,
                                           const TemplateRules& rules);

class Lowering {
 public:
  Lowered<model::SparqlStatement> lower_root(const SyntaxNode& root);

  // Queries (lower_query.cpp)
  Lowered<model::SelectQuery> lower_select_query(const SyntaxNode& node);
  Lowered<model::ConstructQuery> lower_construct_query(const SyntaxNode& node);
  Lowered<model::DescribeQuery> lower_describe_query(const SyntaxNode& node);
  Lowered<model::AskQuery> lower_ask_query(const SyntaxNode& node);
  Lowered<model::ValuesBlock> lower_values_block(const SyntaxNode& node);
  Lowered<model::DatasetClause> lower_dataset_clause(const SyntaxNode& node);
  Lowered<std::optional<model::GroupPattern>> lower_where_clause(const SyntaxNode& node);

  // Updates and branch statements (lower_update.cpp)
  Lowered<model::UpdateOperation> lower_update(const SyntaxNode& node);
  Lowered<model::BranchOperation> lower_branch(const SyntaxNode& node);

  // Patterns (lower_pattern.cpp)
  Lowered<model::GroupPattern> lower_group_pattern(const SyntaxNode& node);

  // Terms (lower_term.cpp)
  Lowered<model::SparqlTerm> lower_term(const SyntaxNode& node);
  Lowered<model::SpannedIri> lower_iri(const SyntaxNode& node);
  static model::SpannedVariable lower_variable(const SyntaxNode& node);
  // A quoted string child's text with quotes removed and escapes decoded.
  Lowered<std::string> lower_string(const SyntaxNode& node);

  // Paths and expressions (lower_path.cpp, lower_expression.cpp)
  Lowered<model::SparqlPath> lower_property_path(const SyntaxNode& node);
  Lowered<model::SparqlExpression> lower_expression(const SyntaxNode& node);

 private:
  // A DatasetClause or WhereClause child, read alike by every query form; others are skipped.
  Lowered<void> lower_query_part(const SyntaxNode& child,
                                 std::vector<model::DatasetClause>& dataset,
                                 std::optional<model::GroupPattern>& where_clause);
  Lowered<model::SolutionModifiers> lower_modifiers(const SyntaxNode& node, bool having);
  Lowered<std::vector<model::SparqlExpression>> lower_expression_list(const SyntaxNode& node);
  Lowered<std::vector<model::OrderCondition>> lower_order_clause(const SyntaxNode& node);
  Lowered<model::SelectClause> lower_select_clause(const SyntaxNode& node);
  Lowered<model::GraphManagementOperation> lower_graph_operation(const SyntaxNode& node,
                                                                 model::GraphOperationKind kind);
  // Triples: the subject's node, then the properties; `out` gathers plain and path triples.
  struct TripleSink {
    std::vector<model::SparqlTriple> triples;
    std::vector<model::PathTripleElement> paths;
  };
  Lowered<model::SparqlTerm> lower_triple_node(const SyntaxNode& node, TripleSink& sink);
  Lowered<void> lower_properties(const model::SparqlTerm& subject, const SyntaxNode& list,
                                 model::TextSpan span, TripleSink& sink);
  Lowered<std::vector<model::PatternElement>> lower_basic_graph_pattern(const SyntaxNode& node);
  Lowered<model::SparqlPath> lower_path_run(const std::vector<const SyntaxNode*>& run);
  Lowered<model::SparqlPath> lower_path_children(const std::vector<const SyntaxNode*>& children,
                                                 const SyntaxNode& node);

  std::uint32_t anonymous_nodes_ = 0;  // bracketed blank nodes numbered so far
};

}  // namespace zinq::parse_sparql::detail
