// What the Cypher and GQL lowerings share: the errors they stop at, the operator table and the
// walks over a lossless syntax tree that skip its trivia. The walks are templates over a front
// end's syntax node (children, text, start, end, kind) and its trivia test; this header is
// included only by the two lowerings.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/algebra_lpg/lpg_query.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::algebra_lpg {

template <class T>
using LpgLowerResult = std::expected<T, tokenizer::ParseError>;

// The lowering never sees the statement text, so its errors stand at line 1, column 1 with the
// byte offset of the node.
[[nodiscard]] std::unexpected<tokenizer::ParseError> lowering_token_error(
    std::size_t offset, std::string found, std::string_view expected);
[[nodiscard]] std::unexpected<tokenizer::ParseError> lowering_eof_error(
    std::size_t offset, std::string_view expected);
[[nodiscard]] std::unexpected<tokenizer::ParseError> lowering_number_error(std::size_t offset,
                                                                           std::string detail);

// The binary operator an operator or keyword leaf names (keywords in any case); nullopt when
// it names none.
[[nodiscard]] std::optional<LpgBinaryOp> lpg_binary_op(std::string_view text);

template <class Node>
[[nodiscard]] TextSpan node_span(const Node& node) {
  return TextSpan{node.start, node.end};
}

template <class Node, class IsTrivia>
[[nodiscard]] std::vector<const Node*> significant_children_of(const Node& node,
                                                               IsTrivia is_trivia) {
  std::vector<const Node*> out;
  out.reserve(node.children.size());
  for (const Node& child : node.children) {
    if (!is_trivia(child.kind)) out.push_back(&child);
  }
  return out;
}

// The text of the node's first non-empty token, trivia skipped.
template <class Node, class IsTrivia>
[[nodiscard]] std::string_view first_token_text_of(const Node& node, IsTrivia is_trivia) {
  if (node.text) return *node.text;
  for (const Node& child : node.children) {
    if (is_trivia(child.kind)) continue;
    const std::string_view text = first_token_text_of(child, is_trivia);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace zinq::algebra_lpg
