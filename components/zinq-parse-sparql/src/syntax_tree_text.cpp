/*
 * Writes a syntax tree as text in two forms: nested, with kind names and parentheses around the
 * children, or as the leaf texts joined in order, trivia included, which gives back the source the
 * leaves cover. Both forms visit the children from left to right and leave the tree unchanged.
 */
#include <zinq/parse_sparql/syntax_tree_text.hpp>

#include <vector>

namespace zinq::parse_sparql {
namespace {

// Walks with an explicit stack: trees are bounded in depth, but a printer for diagnostics should
// not depend on who built the tree.
struct Frame {
  const SyntaxNode* node;
  std::size_t next_child;
  bool printed_child;
};

}  // namespace

std::string syntax_tree_text(const SyntaxNode& root, SyntaxTreeTextOptions options) {
  std::string out;
  const auto print_leaf = [&](const SyntaxNode& leaf) {
    if (leaf.kind == SparqlSyntaxKind::Error) out += "Error:";
    out += *leaf.text;
  };
  if (root.is_leaf()) {
    print_leaf(root);
    return out;
  }
  std::vector<Frame> stack{{&root, 0, false}};
  out += syntax_kind_name(root.kind);
  out += '(';
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child == frame.node->children.size()) {
      out += ')';
      stack.pop_back();
      continue;
    }
    // The index moves on before the push below, because push_back may reallocate the stack and
    // leave `frame` dangling; the loop fetches it afresh each round.
    const SyntaxNode& child = frame.node->children[frame.next_child++];
    if (child.is_trivia() && !options.trivia) continue;
    if (frame.printed_child) out += ' ';
    frame.printed_child = true;
    if (child.is_leaf()) {
      print_leaf(child);
    } else {
      out += syntax_kind_name(child.kind);
      out += '(';
      stack.push_back({&child, 0, false});
    }
  }
  return out;
}

std::string syntax_tree_source(const SyntaxNode& root) {
  std::string out;
  std::vector<const SyntaxNode*> stack{&root};
  while (!stack.empty()) {
    const SyntaxNode* node = stack.back();
    stack.pop_back();
    if (node->is_leaf()) {
      out += *node->text;
      continue;
    }
    // Pushed last to first, so that the first child is popped first and the text keeps its source
    // order.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      stack.push_back(&*it);
    }
  }
  return out;
}

}  // namespace zinq::parse_sparql
