// format_sparql: a SPARQL text, parsed by parse_sparql_syntax, written back in one canonical
// layout: keywords in upper case, one triple pattern per line ending in " .", predicate-object
// pairs joined by " ;", groups indented by two spaces per level, PREFIX declarations aligned on
// their IRIs (by bytes), comments kept on lines of their own, every other token as it was typed.
//
// The layout owes nothing to the input's white space; only comments carry over. The formatter
// never fails: every node kind has a writing rule, and a node of an unexpected shape is written
// child by child. The result ends in exactly one "\n" with no white space before it ("\n" alone
// when nothing was written).
//
// Pure: keeps nothing between calls; one pass over the tree into one growing buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <zinq/parse_sparql/syntax_node.hpp>

namespace zinq::format_sparql {

// The formatted text of the tree whose root `parse_sparql_syntax` returned.
[[nodiscard]] std::string format_sparql(const parse_sparql::SyntaxNode& root);

// The state of one formatting run and its writing rules. Lives for one call of format_sparql.
class SparqlFormatter {
 public:
  // Writes the root by the root rule: the prefix width, then its children with the blank line
  // after the prologue.
  void write_root(const parse_sparql::SyntaxNode& root);
  // The text written so far with its trailing white space removed and one "\n" appended.
  [[nodiscard]] std::string finish() &&;

 private:
  using Node = parse_sparql::SyntaxNode;

  // Output primitives.
  void line_break();
  void indent();
  void separator();
  void append(std::string_view text) { out_.append(text); }
  void ensure_blank_line();

  // One rule per node kind, chosen by the child's kind.
  void write(const Node& node);
  void write_general(const Node& node);
  void write_prefix_decl(const Node& node);
  void write_select_query(const Node& node);
  void write_construct_query(const Node& node);
  void write_describe_query(const Node& node);
  void write_ask_query(const Node& node);
  void write_where(const Node& node);
  void write_modify(const Node& node);
  void write_group(const Node& node);
  void write_basic_graph_pattern(const Node& node);
  void write_triple_pattern(const Node& node);
  void write_predicate_object_list(const Node& node);
  void write_object_list(const Node& node);
  void write_keyword_group_pattern(const Node& node);
  void write_union(const Node& node);
  void write_graph_or_service(const Node& node);
  void write_branch_or_history(const Node& node);
  void write_delta(const Node& node);
  void write_filter(const Node& node);
  void write_bind(const Node& node);
  void write_sub_select(const Node& node);
  void write_unary(const Node& node);
  void write_call(const Node& node);
  void write_aggregate(const Node& node);
  void write_keyword(const Node& node);
  void write_comment(const Node& node);
  void write_verbatim(const Node& node);
  void write_verbatim_children(const Node& node);

  std::string out_;
  std::size_t indent_ = 0;         // levels of two spaces
  std::size_t prefix_width_ = 0;   // bytes of the longest root PREFIX namespace
  bool at_line_start_ = true;      // nothing but indentation may follow on this line
};

}  // namespace zinq::format_sparql
