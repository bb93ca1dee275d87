// libFuzzer entry: any bytes through the Cypher parser and, when the tree stands, the lowering.
// What must hold for every input: a tree holds every byte of the text in order, with spans that
// nest; nesting stays bounded whatever the input; error lists stay within their cap; the entry
// gives a query or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <zinq/algebra_lpg/front_end_text.hpp>
#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/tokenizer/tokenize.hpp>

#include "../src/parser/cypher_parser.hpp"

namespace {

using zinq::parse_cypher::CypherSyntaxNode;

// Every level of nesting the parser admits builds a bounded number of tree levels.
constexpr std::size_t kMaxTreeDepth = 8 * zinq::algebra_lpg::kLpgMaxNestingDepth;

// Spans nest and follow each other in order. An Error leaf spans the token found in its place,
// which is also parsed later, so the order is checked on trees without errors only.
void check_spans(const CypherSyntaxNode& node, std::size_t depth, std::size_t text_size,
                 bool ordered) {
  if (depth > kMaxTreeDepth || node.end < node.start || node.end > text_size) std::abort();
  if (node.text) {
    if (!node.children.empty()) std::abort();
    return;
  }
  if (!node.children.empty() &&
      (node.start != node.children.front().start || node.end != node.children.back().end)) {
    std::abort();
  }
  std::size_t at = node.start;
  for (const CypherSyntaxNode& child : node.children) {
    if (ordered && child.start < at) std::abort();
    at = child.end;
    check_spans(child, depth + 1, text_size, ordered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zinq::parse_cypher::CypherParseOutcome outcome = zinq::parse_cypher::parse_cypher_tree(text);
  if (!outcome.lex_error) {
    if (zinq::parse_cypher::cypher_syntax_text(outcome.root) != text) std::abort();
    check_spans(outcome.root, 0, size, outcome.errors.empty());
    if (outcome.errors.size() > zinq::tokenizer::kMaxListedErrors + 1) std::abort();
  }
  auto query = zinq::parse_cypher::parse_cypher(text);
  if (query) {
    (void)zinq::algebra_lpg::lpg_query_json(*query);
  } else if (query.error().empty()) {
    std::abort();
  }
  return 0;
}
