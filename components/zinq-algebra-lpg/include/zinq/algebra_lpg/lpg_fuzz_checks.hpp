#pragma once
// What the Cypher and GQL fuzz targets hold for every input, for either front end's tree and
// entry: a tree holds every byte of the text in order, with spans that nest; nesting stays
// bounded whatever the input; error lists stay within their cap; the entry gives a query or an
// error text, never a crash; a query translates into a tree or a ParseError with a message,
// with or without a vocabulary. A broken rule aborts, which is what the fuzzer looks for.
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/tokenizer/tokenize.hpp>

namespace zinq::algebra_lpg {

// Every level of nesting the parser admits builds a bounded number of tree levels.
inline constexpr std::size_t kLpgFuzzMaxTreeDepth = 8 * kLpgMaxNestingDepth;

// Spans nest and follow each other in order. An Error leaf spans the token found in its place,
// which is also parsed later, so the order is checked on trees without errors only.
template <class Node>
void lpg_fuzz_check_spans(const Node& node, std::size_t depth, std::size_t text_size, bool ordered) {
  if (depth > kLpgFuzzMaxTreeDepth || node.end < node.start || node.end > text_size) std::abort();
  if (node.text) {
    if (!node.children.empty()) std::abort();
    return;
  }
  if (!node.children.empty() &&
      (node.start != node.children.front().start || node.end != node.children.back().end)) {
    std::abort();
  }
  std::size_t at = node.start;
  for (const Node& child : node.children) {
    if (ordered && child.start < at) std::abort();
    at = child.end;
    lpg_fuzz_check_spans(child, depth + 1, text_size, ordered);
  }
}

// A lowered query through the translation, with no vocabulary and with one that maps a few
// names (among them names no fallback IRI can hold).
inline void lpg_fuzz_check_translation(const LpgQuery& query) {
  static const LpgVocabulary kEmpty;
  static const LpgVocabulary kSome = [] {
    LpgVocabulary vocabulary;
    vocabulary.labels.emplace("A", iri::Iri::known("http://example.org/A"));
    vocabulary.property_keys.emplace("a b", iri::Iri::known("http://example.org/ab"));
    vocabulary.relationship_types.emplace("T", iri::Iri::known("http://example.org/T"));
    return vocabulary;
  }();
  for (const LpgVocabulary* vocabulary : {&kEmpty, &kSome}) {
    auto statement = translate_lpg_query(query, *vocabulary);
    if (statement) {
      (void)algebra::render_plan(statement->root);
    } else if (statement.error().to_string().empty()) {
      std::abort();
    }
  }
}

// One input through a front end: `parse_tree` gives its outcome (root, lex_error, errors),
// `tree_text` a tree's text, `parse` the lowered query or an error text.
template <class ParseTree, class TreeText, class Parse>
void lpg_fuzz_one_input(std::string_view text, ParseTree parse_tree, TreeText tree_text, Parse parse) {
  const auto outcome = parse_tree(text);
  if (!outcome.lex_error) {
    if (tree_text(outcome.root) != text) std::abort();
    lpg_fuzz_check_spans(outcome.root, 0, text.size(), outcome.errors.empty());
    if (outcome.errors.size() > tokenizer::kMaxListedErrors + 1) std::abort();
  }
  auto query = parse(text);
  if (query) {
    (void)lpg_query_json(*query);
    lpg_fuzz_check_translation(*query);
  } else if (query.error().empty()) {
    std::abort();
  }
}

}  // namespace zinq::algebra_lpg
