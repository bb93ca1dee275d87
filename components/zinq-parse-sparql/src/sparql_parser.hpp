// SparqlParser: the state of one parse and the productions that read SPARQL by recursive
// descent. One object lives for one call of parse_sparql_syntax; it borrows the text and its
// tokens and is not shared between threads.
//
// The productions are split by case over several files: parse_prologue.cpp (BASE, PREFIX and
// dataset clauses), parse_select.cpp (SELECT and solution modifiers), parse_group.cpp (group
// graph patterns), parse_triples.cpp (triples and terms), parse_values.cpp (VALUES blocks),
// parse_expression.cpp (expressions, calls, aggregates, BIND) and parse_path.cpp (property
// paths), parse_forms.cpp (VERSION, pragmas, CONSTRUCT, DESCRIBE, ASK, JSON) and
// parse_update.cpp (update operations and branch statements); sparql_parser.cpp holds the primitives and the top-level steps.
//
// Contract of a production: it is called after its caller has peeked its first token; it
// collects the trivia in front of its tokens into its own children; it leaves the position after
// the last token it took. Peeking looks past trivia without taking them, so trivia in front of an
// optional token that is not there stay unread for whoever reads next. A required token that is
// missing is recorded as an error; the node is still built without it, so recovery goes on and
// further errors are found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <zinq/parse_sparql/syntax_node.hpp>
#include <zinq/tokenizer/parse_error.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>
#include <zinq/tokenizer/tokenize.hpp>

#include "token_classes.hpp"

namespace zinq::parse_sparql::detail {

using Children = std::vector<SyntaxNode>;
using OptNode = std::optional<SyntaxNode>;
using SparqlTokens = tokenizer::TokenList<tokenizer::SparqlTokenSet>;
using K = SparqlSyntaxKind;

class SparqlParser {
 public:
  SparqlParser(std::string_view source, const SparqlTokens& tokens);
  SparqlParser(const SparqlParser&) = delete;
  SparqlParser& operator=(const SparqlParser&) = delete;

  // The top-level steps: leading trivia, prologue, the statement, trailing trivia, and the check
  // that nothing follows. Returns the root; whether it stands is told by take_errors().
  SyntaxNode parse_root();
  // BASE, PREFIX and VERSION declarations, appended to `root`.
  void parse_prologue(Children& root);
  // The errors recorded, in order; a TooManyErrors closes the list when it was capped.
  [[nodiscard]] std::vector<tokenizer::ParseError> take_errors();

  // ---- Primitives (sparql_parser.cpp)

  // The kind of the next token that is not trivia; none at the end (or once parsing stopped).
  [[nodiscard]] std::optional<Tk> peek_kind() const;
  // The kind of the non-trivia token after that one.
  [[nodiscard]] std::optional<Tk> peek_second_kind() const;
  [[nodiscard]] bool at(Tk kind) const { return peek_kind() == kind; }
  // Moves past the trivia at the position, appending their leaves to `into`.
  void collect_trivia(Children& into);
  // The leaf of the token at the position (trivia included), moving past it.
  OptNode bump_leaf();
  // bump_leaf into `into`.
  void bump_into(Children& into);
  // Collect trivia, then take the next token: the step for a token already peeked.
  void take(Children& into);
  // The next non-trivia token when it has `kind`, as a node of its leaf kind holding the trivia
  // and the leaf; otherwise records found/expected and leaves the position unchanged.
  OptNode expect_token(Tk kind);
  static SyntaxNode make_leaf(SparqlSyntaxKind kind, std::size_t start, std::size_t end,
                              std::string_view text);
  static SyntaxNode finish_node(SparqlSyntaxKind kind, Children&& children);
  // Appends `node` when a production gave one: an optional part.
  static void push_child(Children& into, OptNode node);
  // Appends `node`, or require()s `expected` where a production found nothing to read.
  void push_required(Children& into, OptNode node, std::string_view expected);
  [[nodiscard]] bool has_errors() const { return !errors_.empty() || unlisted_.count != 0; }

  // Records "found <next token>, expected <expected>" (or the end of input) at the next
  // non-trivia token. Always recorded.
  void record_expected(std::string_view expected);
  // The same for a required token that is missing, unless an error already stands at that
  // token: one fault then gives one error, not a cascade at the same place.
  void require(std::string_view expected);
  // Takes `kind` when it is next (with its trivia); otherwise require()s its description.
  bool take_required(Children& into, Tk kind);

  // Nesting: enter() before each level; false (with the one depth error recorded, and parsing
  // stopped) when the level is one too many. Every enter() is matched by leave().
  [[nodiscard]] bool enter();
  void leave(std::size_t levels) { depth_ -= levels; }

  // ---- Prologue and dataset clauses (parse_prologue.cpp)
  OptNode parse_base_decl();
  OptNode parse_prefix_decl();
  void parse_dataset_clauses(Children& into);

  // ---- VERSION, pragmas and the query forms other than SELECT (parse_forms.cpp)
  SyntaxNode parse_version_decl();
  // ASOF, COMMIT, EXPLAIN, or BRANCH followed by a short string.
  [[nodiscard]] bool at_pragma() const;
  SyntaxNode parse_pragma();
  SyntaxNode parse_ask_query();
  SyntaxNode parse_construct_query();
  SyntaxNode parse_describe_query();
  SyntaxNode parse_json_query();

  // ---- Update operations and branch statements (parse_update.cpp)
  [[nodiscard]] bool at_update_operation() const;
  // CREATE BRANCH, DROP BRANCH or DROP SILENT BRANCH.
  [[nodiscard]] bool at_branch_statement() const;
  // Called when at_update_operation() holds.
  SyntaxNode parse_update_operation();
  SyntaxNode parse_branch_statement();

  // ---- SELECT and solution modifiers (parse_select.cpp)
  SyntaxNode parse_select_query();
  void parse_solution_modifiers(Children& into);

  // ---- Group graph patterns (parse_group.cpp)
  OptNode parse_where_clause();
  OptNode parse_group_graph_pattern();
  SyntaxNode parse_union_tail(SyntaxNode first);
  SyntaxNode parse_filter();
  SyntaxNode parse_delta_pattern();

  // ---- Triples and terms (parse_triples.cpp)
  OptNode parse_triples_same_subject();
  OptNode parse_property_list();
  OptNode parse_predicate_object();
  OptNode parse_annotation();
  OptNode parse_term();
  OptNode parse_iri();

  // ---- VALUES (parse_values.cpp)
  SyntaxNode parse_values();
  OptNode parse_data_value();

  // ---- Expressions (parse_expression.cpp)
  OptNode parse_expression(std::uint8_t min_binding_power);
  OptNode parse_unary_expression();
  SyntaxNode parse_builtin_call(Children&& leading);
  // A function called by IRI: the IRI and its argument list.
  SyntaxNode parse_iri_call();
  SyntaxNode parse_aggregate(Children&& leading);
  OptNode parse_bind();

  // ---- Property paths (parse_path.cpp)
  OptNode parse_path();
  OptNode parse_path_sequence();
  OptNode parse_path_elt_or_inverse();
  OptNode parse_path_primary();
  void parse_path_one_in_property_set(Children& into);

 private:
  // parse_group.cpp
  void parse_group_element(Tk kind, Children& group);
  SyntaxNode parse_keyword_group(SparqlSyntaxKind kind);
  void parse_basic_graph_pattern(Children& group);
  void recover_at_token(Children& group);
  // parse_triples.cpp
  SyntaxNode parse_string_literal(Children&& leading);
  // "(" term ... ")": an RDF list of the terms; "()" is rdf:nil.
  OptNode parse_collection(Children&& leading);
  OptNode parse_blank_node_property_list(Children&& leading);
  OptNode parse_triple_term(Children&& leading);
  void parse_object(Children& object_list);
  // parse_update.cpp
  SyntaxNode parse_insert_delete();
  SyntaxNode parse_with_modify();
  void parse_modify_tail(Children& modify);
  SyntaxNode parse_load();
  SyntaxNode parse_graph_management(SparqlSyntaxKind kind);
  SyntaxNode parse_copy_move_add(SparqlSyntaxKind kind);
  void parse_graph_or_default(Children& into);
  // parse_expression.cpp
  void parse_in_list(Children& in_expr);
  // parse_path.cpp
  OptNode parse_path_level(Tk separator, OptNode (SparqlParser::*operand)());
  SyntaxNode parse_negated_property_set(Children&& leading);

  void push_error(tokenizer::ParseError error, std::size_t offset);
  void error_at_next(std::string_view expected);
  [[nodiscard]] std::size_t next_index() const;
  [[nodiscard]] tokenizer::SourcePosition position_at(std::size_t offset);

  // Constant after construction.
  std::string_view source_;
  const SparqlTokens& tokens_;
  std::vector<std::size_t> next_significant_;  // per index: the first non-trivia index at or after

  // Parse state.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool stopped_ = false;  // nesting went too deep: every production unwinds as at the end
  std::vector<tokenizer::ParseError> errors_;
  tokenizer::TooManyErrors unlisted_;
  std::optional<std::size_t> last_error_offset_;
  tokenizer::SourcePosition cached_position_;  // last position computed, to count on from it
};

// One level of nesting for the scope of a production; more levels as a loop folds left.
class Nesting {
 public:
  explicit Nesting(SparqlParser& parser) : parser_(parser) {}
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  ~Nesting() { parser_.leave(levels_); }

  [[nodiscard]] bool enter() {
    ++levels_;
    return parser_.enter();
  }

 private:
  SparqlParser& parser_;
  std::size_t levels_ = 0;
};

}  // namespace zinq::parse_sparql::detail
