// Property paths. The nesting the parser built decides precedence: a flat node with several
// separators nests to the right, and the modifiers, "^" and "!" apply to what they wrap.
#include "lowering.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// Turns property path nodes into the model's path types. `lower_property_path` refuses an empty
// node and passes its children to `lower_path_children`, which tests in a fixed order: trailing
// modifier, "^", "!", the first separator, then parentheses. The pieces go to `lower_path_run`,
// which resolves a single term or strips modifiers and brackets, and re-enters
// `lower_property_path` for a nested path node. The two therefore recurse into each other until
// terms are reached, and the first error ends the walk.
constexpr std::string_view kPathExpected = "property path expression";
constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

// The leaf test guards the dereference, as interior nodes carry no text.
bool is_leaf_text(const SyntaxNode& node, std::string_view text) {
  return node.is_leaf() && *node.text == text;
}

// Accepts both token kinds and lets the text decide.
bool is_modifier(const SyntaxNode& node) {
  return (node.kind == K::Operator || node.kind == K::Punctuation) && node.is_leaf() &&
         (*node.text == "*" || *node.text == "+" || *node.text == "?");
}

tokenizer::ParseError unknown_element(std::size_t offset) {
  return lowering_error(offset, "unknown path element", std::string(kPathExpected));
}

// `modifier` must have passed `is_modifier`; after "*" and "+" the only text left is "?".
model::SparqlPath modified(const SyntaxNode& modifier, model::SparqlPath inner) {
  if (*modifier.text == "*") return model::ZeroOrMorePath{std::move(inner)};
  if (*modifier.text == "+") return model::OneOrMorePath{std::move(inner)};
  return model::ZeroOrOnePath{std::move(inner)};
}

}  // namespace

namespace {

// An element of a path or a negated set: an IRI, or "a" as rdf:type in full.
Lowered<model::SpannedIri> path_element(Lowering& lowering, const SyntaxNode& node) {
  if (node.kind == K::RdfType) return model::FullIri{std::string(kRdfType), span_of(node)};
  return lowering.lower_iri(node);
}

}  // namespace

Lowered<model::SparqlPath> Lowering::lower_property_path(const SyntaxNode& node) {
  const std::vector<const SyntaxNode*> children = significant_children(node);
  if (children.empty()) {
    return std::unexpected(
        lowering_error(node.start, "empty property path", std::string(kPathExpected)));
  }
  return lower_path_children(children, node);
}

// `children` must not be empty, as its front and back are read unchecked. `node` only supplies the
// offset for an error.
Lowered<model::SparqlPath> Lowering::lower_path_children(
    const std::vector<const SyntaxNode*>& children, const SyntaxNode& node) {
  using Run = std::vector<const SyntaxNode*>;
  // The modifier covers everything before it: for `( :p ) *` the run `( :p )` is lowered first and
  // then wrapped in ZeroOrMorePath. The size test keeps a lone modifier from leaving an empty run.
  if (children.size() > 1 && is_modifier(*children.back())) {
    auto inner = lower_path_run(Run(children.begin(), children.end() - 1));
    if (!inner) return inner;
    return modified(*children.back(), std::move(*inner));
  }
  if (is_leaf_text(*children.front(), "^")) {
    auto inner = lower_path_run(Run(children.begin() + 1, children.end()));
    if (!inner) return inner;
    return model::InversePath{std::move(*inner)};
  }
  if (is_leaf_text(*children.front(), "!")) {
    model::NegatedSetPath set;
    // A "^" marks the member that follows it as inverted.
    bool inverse_next = false;
    // For `!(:p|^:q)` the brackets and "|" are passed over, :p is added as a forward member, "^"
    // raises the flag and :q is added as inverted. The flag is cleared after each member, so it
    // marks one IRI only.
    const auto add = [&](const SyntaxNode& member) -> Lowered<void> {
      if (is_leaf_text(member, "^")) {
        inverse_next = true;
        return {};
      }
      if (!is_term_kind(member.kind)) return {};
      auto iri = path_element(*this, member);
      if (!iri) return std::unexpected(std::move(iri.error()));
      set.members.push_back(model::NegatedSetMember{std::move(*iri), inverse_next});
      inverse_next = false;
      return {};
    };
    for (std::size_t i = 1; i < children.size(); ++i) {
      const SyntaxNode& member = *children[i];
      // Starts out as success, so a nested path without children is no error in itself.
      Lowered<void> added;
      // The members may sit directly behind "!" or one level down in a path node; both go through
      // `add`, which shares `set` and `inverse_next`.
      if (member.kind == K::PropertyPath) {
        for (const SyntaxNode* inner : significant_children(member)) {
          added = add(*inner);
          if (!added) break;
        }
      } else {
        added = add(member);
      }
      if (!added) return std::unexpected(std::move(added.error()));
    }
    if (set.members.empty()) {
      return std::unexpected(
          lowering_error(node.start, "empty negated property set", "one or more IRIs"));
    }
    return set;
  }
  // Splits at the first separator and hands all that follows to the recursion. `:a/:b/:c` gives
  // Sequence(:a, Sequence(:b, :c)). Separators are not ranked here, so precedence between "/" and
  // "|" has to come from nested nodes.
  for (std::size_t k = 0; k < children.size(); ++k) {
    const SyntaxNode& c = *children[k];
    const bool alternative = c.kind == K::Punctuation && is_leaf_text(c, "|");
    const bool sequence = c.kind == K::Operator && is_leaf_text(c, "/");
    if (!alternative && !sequence) continue;
    auto first = lower_path_run(Run(children.begin(), children.begin() + k));
    if (!first) return first;
    const Run rest(children.begin() + k + 1, children.end());
    // A rest of one or no elements goes to `lower_path_run`, which reports an empty run as an
    // error, while `lower_path_children` would read past it.
    auto second = rest.size() > 1 ? lower_path_children(rest, node) : lower_path_run(rest);
    if (!second) return second;
    if (alternative) return model::AlternativePath{std::move(*first), std::move(*second)};
    return model::SequencePath{std::move(*first), std::move(*second)};
  }
  if (node_text(*children.front()) == "(") {
    std::size_t close = children.size() - 1;
    // Searches from the end so that the outermost ")" is matched: `((:p))` loses one pair here and
    // the other in `lower_path_run`. Index 0, the "(" itself, is not examined.
    for (std::size_t i = children.size(); i-- > 1;) {
      if (node_text(*children[i]) == ")") {
        close = i;
        break;
      }
    }
    return lower_path_run(Run(children.begin() + 1, children.begin() + close));
  }
  return lower_path_run(children);
}

// Lowers children that hold no separator to be split. An empty run is reported at offset 0, since
// it has no node to point to.
Lowered<model::SparqlPath> Lowering::lower_path_run(const std::vector<const SyntaxNode*>& run) {
  using Run = std::vector<const SyntaxNode*>;
  if (run.empty()) return std::unexpected(unknown_element(0));
  if (run.size() == 1) {
    const SyntaxNode& only = *run.front();
    if (is_term_kind(only.kind)) {
      auto iri = path_element(*this, only);
      if (!iri) return std::unexpected(std::move(iri.error()));
      return model::SparqlPath(std::move(*iri));
    }
    // A nested path node starts over with its own children, which is how the parser's grouping
    // carries through.
    if (only.kind == K::PropertyPath) return lower_property_path(only);
    return std::unexpected(unknown_element(only.start));
  }
  // Reached for a modifier inside brackets: `( :p + )` arrives here as `:p +` and gives
  // OneOrMorePath of :p.
  if (is_modifier(*run.back())) {
    auto inner = lower_path_run(Run(run.begin(), run.end() - 1));
    if (!inner) return inner;
    return modified(*run.back(), std::move(*inner));
  }
  if (node_text(*run.front()) == "(" && node_text(*run.back()).size() == 1) {
    if (node_text(*run.back()) != ")") return std::unexpected(unknown_element(run.front()->start));
    return lower_path_run(Run(run.begin() + 1, run.end() - 1));
  }
  if (is_term_kind(run.front()->kind)) {
    auto iri = path_element(*this, *run.front());
    if (!iri) return std::unexpected(std::move(iri.error()));
    return model::SparqlPath(std::move(*iri));
  }
  return std::unexpected(unknown_element(run.front()->start));
}

}  // namespace zinq::parse_sparql::detail
