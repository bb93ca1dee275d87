// Helpers of the parser tests: parse a text and show the tree, or the errors, as one line.
#pragma once

#include <string>
#include <string_view>

#include <zinq/parse_sparql/parse_sparql_syntax.hpp>
#include <zinq/parse_sparql/syntax_tree_text.hpp>

namespace zinq::parse_sparql::test_util {

// Each error's display text, joined by " | " when there are several.
inline std::string error_text(const tokenizer::ParseError& error) {
  const auto* multiple = error.get_if<tokenizer::Multiple>();
  if (multiple == nullptr) return error.to_string();
  std::string out;
  for (const tokenizer::ParseError& each : multiple->errors) {
    if (!out.empty()) out += " | ";
    out += each.to_string();
  }
  return out;
}

// The printed tree of `text`, or "error: " and the error texts.
inline std::string parse_to_text(std::string_view text) {
  const auto root = parse_sparql_syntax(text);
  if (!root) return "error: " + error_text(root.error());
  return syntax_tree_text(*root);
}

// The printed tree of `inner` when `text` printed as `prefix inner suffix`; the whole print
// otherwise, so that a mismatch shows what came out.
inline std::string strip(const std::string& printed, std::string_view prefix,
                         std::string_view suffix) {
  if (printed.size() >= prefix.size() + suffix.size() && printed.starts_with(prefix) &&
      printed.ends_with(suffix)) {
    return printed.substr(prefix.size(), printed.size() - prefix.size() - suffix.size());
  }
  return printed;
}

// The elements of the group in «SELECT * { elements }».
inline std::string group_text(std::string_view elements) {
  return strip(parse_to_text("SELECT * {" + std::string(elements) + "}"),
               "Root(SelectQuery(SelectClause(SELECT *) WhereClause(GroupGraphPattern({ ",
               " }))))");
}

// The expression node of «SELECT * { FILTER(expression) }».
inline std::string expression_text(std::string_view expression) {
  return strip(group_text("FILTER(" + std::string(expression) + ")"), "FilterPattern(FILTER ( ",
               " ))");
}

// The verb node of «SELECT * { ?s path ?o }».
inline std::string path_text(std::string_view path) {
  return strip(group_text("?s " + std::string(path) + " ?o"),
               "BasicGraphPattern(TriplePattern(Subject(Variable(?s)) "
               "PredicateObjectList(PredicateObject(",
               " ObjectList(Variable(?o))))))");
}

}  // namespace zinq::parse_sparql::test_util
