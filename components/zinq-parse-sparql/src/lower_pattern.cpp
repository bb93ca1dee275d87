// Group graph patterns and the triples of basic graph patterns. A bracketed property list
// "[ :p :o ]" gives a fresh blank node and its own triples; an RDF-star annotation
// "?s :p ?o {| :q ?v |}" gives the annotated triple and, for each annotation, a triple whose
// subject is the annotated triple as a quoted triple term.
#include "lowering.hpp"

#include <utility>

namespace zinq::parse_sparql::detail {
namespace {

// Turns braced groups into lists of pattern elements and basic graph patterns into triples and
// path patterns. `lower_group_pattern` walks the children in source order, adds elements by node
// kind and calls itself for inner groups. For a basic graph pattern, one `TripleSink` is passed by
// reference through `lower_triple_node` and `lower_properties`, which call each other for nested
// nodes and append to it as they go. Brackets and lists draw their blank nodes from the shared
// counter `anonymous_nodes_`, so each gets a number of its own. An error is passed up at once and
// what was collected is dropped.
model::GroupPattern empty_group(const SyntaxNode& node) { return {{}, span_of(node)}; }

// Takes the place of a missing graph name, service, expression or BIND variable, and covers the
// node that lacks it.
model::SparqlTerm empty_variable(const SyntaxNode& node) {
  return model::SpannedVariable{"", span_of(node)};
}

}  // namespace

Lowered<model::GroupPattern> Lowering::lower_group_pattern(const SyntaxNode& node) {
  model::GroupPattern group{{}, span_of(node)};
  auto& elements = group.elements;
  // The group of a keyword pattern: its first braced child, or an empty group.
  const auto inner_group = [&](const SyntaxNode& pattern) -> Lowered<model::GroupPattern> {
    const SyntaxNode* braced = first_child_of(pattern, K::GroupGraphPattern);
    if (braced == nullptr) return empty_group(pattern);
    return lower_group_pattern(*braced);
  };
  // The first child of a term kind is the graph or service name; the braced group is fetched
  // separately by `inner_group`.
  const auto first_term = [&](const SyntaxNode& pattern) -> Lowered<model::SparqlTerm> {
    for (const SyntaxNode* child : significant_children(pattern)) {
      if (is_term_kind(child->kind)) return lower_term(*child);
    }
    return empty_variable(pattern);
  };
  const auto first_expression = [&](const SyntaxNode& pattern)
      -> Lowered<model::SparqlExpression> {
    for (const SyntaxNode* child : significant_children(pattern)) {
      if (is_expression_kind(child->kind)) return lower_expression(*child);
    }
    return model::SparqlExpression(empty_variable(pattern));
  };
  // A quoted branch name, or "" when none.
  const auto string_after = [&](const SyntaxNode& pattern,
                                std::string_view keyword) -> Lowered<std::string> {
    // An empty keyword means that the first string anywhere in the pattern counts.
    bool after = keyword.empty();
    for (const SyntaxNode* child : significant_children(pattern)) {
      // Each keyword sets the flag anew. In `FROM "a" TO "b"`, a search for TO has it false at "a"
      // and true at "b", while a search for FROM returns at "a".
      if (!keyword.empty() && child->kind == K::Keyword) after = keyword_is(*child, keyword);
      if (after && child->kind == K::StringLiteral) return lower_string(*child);
    }
    return std::string();
  };

  for (const SyntaxNode* child : significant_children(node)) {
    const SyntaxNode& c = *child;
    const model::TextSpan span = span_of(c);
    switch (c.kind) {
      case K::GroupGraphPattern: {
        auto nested = lower_group_pattern(c);
        if (!nested) return nested;
        // A braced group inside a group stays an element of its own and is not merged, as SPARQL
        // gives it its own scope.
        elements.push_back({model::NestedGroupElement{std::move(*nested)}});
        break;
      }
      case K::BasicGraphPattern: {
        auto lowered = lower_basic_graph_pattern(c);
        if (!lowered) return std::unexpected(std::move(lowered.error()));
        // Spliced in directly, without a wrapper: one block can yield several elements, or none.
        for (auto& element : *lowered) elements.push_back(std::move(element));
        break;
      }
      case K::OptionalPattern:
      case K::MinusPattern:
      case K::LateralPattern: {
        auto inner = inner_group(c);
        if (!inner) return inner;
        if (c.kind == K::OptionalPattern) {
          elements.push_back({model::OptionalElement{std::move(*inner), span}});
        } else if (c.kind == K::MinusPattern) {
          elements.push_back({model::MinusElement{std::move(*inner), span}});
        } else {
          elements.push_back({model::LateralElement{std::move(*inner), span}});
        }
        break;
      }
      case K::UnionPattern: {
        model::UnionElement union_element{{}, span};
        for (const SyntaxNode* branch : significant_children(c)) {
          if (branch->kind == K::GroupGraphPattern) {
            auto lowered = lower_group_pattern(*branch);
            if (!lowered) return lowered;
            union_element.branches.push_back(std::move(*lowered));
          } else if (branch->kind == K::BasicGraphPattern) {
            // A union branch has to be a group, so the elements of a bare block are wrapped in one
            // with the block's span.
            auto lowered = lower_basic_graph_pattern(*branch);
            if (!lowered) return std::unexpected(std::move(lowered.error()));
            union_element.branches.push_back({std::move(*lowered), span_of(*branch)});
          }
        }
        elements.push_back({std::move(union_element)});
        break;
      }
      case K::GraphPattern:
      case K::ServicePattern: {
        auto term = first_term(c);
        if (!term) return std::unexpected(std::move(term.error()));
        auto inner = inner_group(c);
        if (!inner) return inner;
        if (c.kind == K::GraphPattern) {
          elements.push_back({model::GraphElement{std::move(*term), std::move(*inner), span}});
        } else {
          elements.push_back({model::ServiceElement{has_keyword(c, "SILENT"), std::move(*term),
                                                    std::move(*inner), span}});
        }
        break;
      }
      case K::FilterPattern: {
        auto expression = first_expression(c);
        if (!expression) return std::unexpected(std::move(expression.error()));
        elements.push_back({model::FilterElement{std::move(*expression), span}});
        break;
      }
      case K::BindPattern: {
        auto expression = first_expression(c);
        if (!expression) return std::unexpected(std::move(expression.error()));
        model::SpannedVariable variable{"", span};
        // Only a variable after AS is the target. In `BIND(?x AS ?y)` the expression ?x is itself
        // a Variable child and would be taken if the search started at the front.
        bool after_as = false;
        for (const SyntaxNode* part : significant_children(c)) {
          if (keyword_is(*part, "AS")) after_as = true;
          if (after_as && part->kind == K::Variable) {
            variable = lower_variable(*part);
            break;
          }
        }
        elements.push_back(
            {model::BindElement{std::move(*expression), std::move(variable), span}});
        break;
      }
      case K::ValuesPattern: {
        auto values = lower_values_block(c);
        if (!values) return std::unexpected(std::move(values.error()));
        elements.push_back({std::move(*values)});
        break;
      }
      case K::SubSelect: {
        const std::vector<const SyntaxNode*> inner = significant_children(c);
        // A node without children adds no element, and `front()` below needs at least one.
        if (inner.empty()) break;
        auto query = lower_select_query(*inner.front());
        if (!query) return std::unexpected(std::move(query.error()));
        elements.push_back({model::SubSelectElement{std::move(*query)}});
        break;
      }
      case K::BranchPattern:
      case K::HistoryPattern: {
        // An empty keyword takes the first string of the pattern as the name.
        auto name = string_after(c, "");
        if (!name) return std::unexpected(std::move(name.error()));
        auto inner = inner_group(c);
        if (!inner) return inner;
        if (c.kind == K::BranchPattern) {
          elements.push_back({model::BranchElement{std::move(*name), std::move(*inner), span}});
        } else {
          elements.push_back({model::HistoryElement{std::move(*name), std::move(*inner), span}});
        }
        break;
      }
      case K::DeltaPattern: {
        // Both ends are read by separate searches over the same children, so the order of FROM and
        // TO does not matter. An end that is absent becomes an empty string.
        auto from = string_after(c, "FROM");
        if (!from) return std::unexpected(std::move(from.error()));
        auto to = string_after(c, "TO");
        if (!to) return std::unexpected(std::move(to.error()));
        auto inner = inner_group(c);
        if (!inner) return inner;
        elements.push_back(
            {model::DeltaElement{std::move(*from), std::move(*to), std::move(*inner), span}});
        break;
      }
      default:
        break;  // "{", "}", "." and the parser's Error leaves
    }
  }
  return group;
}

Lowered<std::vector<model::PatternElement>> Lowering::lower_basic_graph_pattern(
    const SyntaxNode& node) {
  // Shared by all triple patterns of the block, which is how their triples end up in one element.
  TripleSink sink;
  for (const SyntaxNode* triple : significant_children(node)) {
    if (triple->kind != K::TriplePattern) continue;
    const SyntaxNode* subject_node = first_child_of(*triple, K::Subject);
    if (subject_node == nullptr) continue;
    const std::vector<const SyntaxNode*> subject_children = significant_children(*subject_node);
    if (subject_children.empty()) continue;
    // The triples of a bracketed subject come first, then those of its properties.
    auto subject = lower_triple_node(*subject_children.front(), sink);
    if (!subject) return std::unexpected(std::move(subject.error()));
    // A subject can stand alone: for `[ :p :o ] .` its triples are already in the sink and there
    // is no list to add.
    if (const SyntaxNode* list = first_child_of(*triple, K::PredicateObjectList)) {
      auto done = lower_properties(*subject, *list, span_of(*triple), sink);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }
  std::vector<model::PatternElement> out;
  // Plain triples come first as one element, then one element per path. `?s :p ?o . ?s :q/:r ?x .
  // ?x :t ?y` gives a TriplesElement with two triples followed by one path, so the written order
  // between the two sorts is not kept.
  if (!sink.triples.empty()) {
    out.push_back({model::TriplesElement{std::move(sink.triples), span_of(node)}});
  }
  for (auto& path : sink.paths) out.push_back({std::move(path)});
  return out;
}

// Returns the term that stands for the node in the enclosing triple and appends the triples the
// node implies to `sink`. Since the caller adds its own triple afterwards, inner triples precede
// outer ones.
Lowered<model::SparqlTerm> Lowering::lower_triple_node(const SyntaxNode& node, TripleSink& sink) {
  if (node.kind == K::Collection) {
    // An RDF list: one blank node per member, holding the member (rdf:first) and the rest of
    // the list (rdf:rest), the last rest rdf:nil; the list is its first node, or rdf:nil.
    static constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
    const model::TextSpan span = span_of(node);
    // Every generated term of the list carries the span of the whole list, as none of them appears
    // in the text.
    const auto rdf = [&](std::string_view local) -> model::SparqlTerm {
      return model::FullIri{std::string(kRdf) + std::string(local), span};
    };
    std::vector<const SyntaxNode*> members;
    for (const SyntaxNode* child : significant_children(node)) {
      if (is_term_kind(child->kind)) members.push_back(child);
    }
    // Remains the result for `()`, which adds no triples.
    model::SparqlTerm head = rdf("nil");
    std::optional<model::SparqlTerm> previous;
    // For `(1 2)` with cells c1 and c2 the sink receives c1 first 1, c1 rest c2, c2 first 2, c2
    // rest nil, and c1 is returned. The link to a cell is written when the next one is made,
    // because only then is its name known.
    for (const SyntaxNode* member : members) {
      model::SparqlTerm cell = model::BlankNode{std::nullopt, ++anonymous_nodes_, span};
      if (previous) {
        sink.triples.push_back({*previous, rdf("rest"), cell, span});
      } else {
        // Copied here, before `cell` is moved into `previous` at the end of the round.
        head = cell;
      }
      // Members may be lists or bracketed nodes themselves; their triples land in the sink ahead
      // of the rdf:first triple that refers to them.
      auto value = lower_triple_node(*member, sink);
      if (!value) return value;
      sink.triples.push_back({cell, rdf("first"), std::move(*value), span});
      previous = std::move(cell);
    }
    if (previous) sink.triples.push_back({*previous, rdf("rest"), rdf("nil"), span});
    return head;
  }
  const SyntaxNode* list =
      node.kind == K::BlankNodeAnon ? first_child_of(node, K::PredicateObjectList) : nullptr;
  // Plain terms, and an `[]` without properties, add no triples.
  if (list == nullptr) return lower_term(node);
  // The number is taken before the properties are lowered, so an outer node has a lower number
  // than those nested in it. For `?s :p [ :q 1 ]` the sink receives the blank node's :q triple and
  // then the :p triple pointing to it.
  model::SparqlTerm blank = model::BlankNode{std::nullopt, ++anonymous_nodes_, span_of(node)};
  auto done = lower_properties(blank, *list, span_of(node), sink);
  if (!done) return std::unexpected(std::move(done.error()));
  return blank;
}

// Adds one triple or path per object, giving each the same `subject` and `span`. `subject` must
// not refer into `sink`, whose vectors may reallocate while it is in use.
Lowered<void> Lowering::lower_properties(const model::SparqlTerm& subject, const SyntaxNode& list,
                                         model::TextSpan span, TripleSink& sink) {
  for (const SyntaxNode* pair : significant_children(list)) {
    if (pair->kind != K::PredicateObject) continue;
    const std::vector<const SyntaxNode*> parts = significant_children(*pair);
    if (parts.empty()) continue;
    const SyntaxNode& verb = *parts.front();
    const SyntaxNode* objects = first_child_of(*pair, K::ObjectList);
    if (objects == nullptr) continue;

    // Exactly one of the two is set for each pair, and the loop below picks the form of the
    // pattern by testing `path`.
    std::optional<model::SparqlPath> path;
    std::optional<model::SparqlTerm> predicate;
    if (verb.kind == K::PropertyPath) {
      auto lowered = lower_property_path(verb);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      path = std::move(*lowered);
    } else {
      auto lowered = lower_term(verb);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      predicate = std::move(*lowered);
    }

    const std::vector<const SyntaxNode*> items = significant_children(*objects);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!is_term_kind(items[i]->kind)) continue;
      auto object = lower_triple_node(*items[i], sink);
      if (!object) return std::unexpected(std::move(object.error()));
      // An annotation belongs to the object directly before it, so it is found by looking one item
      // ahead.
      const SyntaxNode* annotation = i + 1 < items.size() &&
                                             items[i + 1]->kind == K::AnnotationPattern
                                         ? items[i + 1]
                                         : nullptr;
      if (path) {
        if (annotation != nullptr) {
          // An annotation needs a quoted triple as its subject, and a path gives no single
          // predicate to quote. `?s :p+ ?o {| :q 1 |}` is therefore refused at the annotation's
          // offset.
          return std::unexpected(lowering_error(annotation->start, "annotation",
                                                "a triple whose predicate is not a path"));
        }
        // The path is copied, not moved, because later objects need it too: `?s :p+ ?a, ?b` adds
        // two path patterns.
        sink.paths.push_back({subject, *path, std::move(*object), span});
        continue;
      }
      // The object is copied here because the quoted term below still needs it and takes the
      // original.
      sink.triples.push_back({subject, *predicate, *object, span});
      if (annotation == nullptr) continue;
      const SyntaxNode* annotations = first_child_of(*annotation, K::PredicateObjectList);
      if (annotations == nullptr) continue;
      const model::SparqlTerm quoted =
          model::TripleTerm{subject, *predicate, std::move(*object), span_of(*annotation)};
      // Runs the annotation's pairs through this same method with the quoted triple as subject, so
      // an annotation on an annotation quotes a triple that itself contains a quoted one.
      auto done = lower_properties(quoted, *annotations, span_of(*annotation), sink);
      if (!done) return done;
    }
  }
  return {};
}

}  // namespace zinq::parse_sparql::detail
