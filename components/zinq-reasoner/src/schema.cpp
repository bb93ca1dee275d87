/*
 * Turns schema triples into lookup tables for query rewriting and answers reachability questions
 * over them. schema_add_triple picks a table by predicate and fills it through the small add
 * functions. The two hierarchies are keyed by the parent, so schema_descendants can walk downwards
 * from a class or property. properties_implying_class combines both walks with a property-to-class
 * relation.
 */
#include <zinq/reasoner/schema.hpp>

#include <deque>

namespace zinq::reasoner {
namespace {
// The first use of a key creates its set, and a repeated pair leaves the set unchanged, so the
// same triple read from two graphs counts once.
void relate(IriRelation& relation, std::string key, std::string member) {
  relation[std::move(key)].insert(std::move(member));
}
}  // namespace

// Stored under the superclass: A subClassOf B becomes B -> {A}.
void schema_add_subclass(RewriteSchema& schema, std::string sub_class, std::string super_class) {
  relate(schema.subclasses_of, std::move(super_class), std::move(sub_class));
}
void schema_add_subproperty(RewriteSchema& schema, std::string sub_property,
                            std::string super_property) {
  relate(schema.subproperties_of, std::move(super_property), std::move(sub_property));
}
// Keyed by the subject, unlike the hierarchies: p domain D becomes p -> {D}.
void schema_add_domain(RewriteSchema& schema, std::string property, std::string class_iri) {
  relate(schema.domains, std::move(property), std::move(class_iri));
}
void schema_add_range(RewriteSchema& schema, std::string property, std::string class_iri) {
  relate(schema.ranges, std::move(property), std::move(class_iri));
}
void owl_axioms_add_inverse(OwlPropertyAxioms& axioms, std::string p, std::string q) {
  // This call has to copy, because both strings are still needed for the opposite direction below.
  relate(axioms.inverse_of, p, q);
  relate(axioms.inverse_of, std::move(q), std::move(p));
}
void owl_axioms_add_symmetric(OwlPropertyAxioms& axioms, std::string property) {
  axioms.symmetric.insert(std::move(property));
}
void owl_axioms_add_transitive(OwlPropertyAxioms& axioms, std::string property) {
  axioms.transitive.insert(std::move(property));
}

// Breadth-first and free of duplicates. The start is not marked visited, so it appears in the
// result only when a cycle leads back: with E -> {F} and F -> {E}, starting at E gives F, E.
std::vector<std::string> schema_descendants(const IriRelation& relation, std::string_view start) {
  std::vector<std::string> result;
  IriSet visited;
  // Views of the relation's strings, not of those in result, which may move as the vector grows.
  std::deque<std::string_view> queue;
  const auto visit = [&](std::string_view from) {
    for (const auto& x : executor::closure_get_or_empty(relation, from)) {
      // Marking on discovery queues a node with two parents once and ends cycles.
      if (visited.insert(x).second) {
        queue.push_back(x);
        result.push_back(x);
      }
    }
  };
  visit(start);
  while (!queue.empty()) {
    const std::string_view y = queue.front();
    queue.pop_front();
    visit(y);
  }
  return result;
}

// With teaches -> {Professor} and Professor below Faculty below Person, asking for Person yields
// teaches and all its subproperties.
std::vector<std::string> properties_implying_class(const RewriteSchema& schema,
                                                   std::string_view class_iri,
                                                   const IriRelation& relation) {
  IriSet classes;
  // The walk normally leaves out its start, so the class itself is added here.
  classes.emplace(class_iri);
  for (auto& c : schema_descendants(schema.subclasses_of, class_iri)) classes.insert(std::move(c));
  IriSet found;
  std::vector<std::string> result;
  // A property can match directly and again below another match; only the first is kept.
  const auto take = [&](const std::string& p) {
    if (found.insert(p).second) result.push_back(p);
  };
  for (const auto& [property, targets] : relation) {
    bool implies = false;
    for (const auto& t : targets) {
      if (classes.contains(t)) {
        implies = true;
        break;
      }
    }
    if (!implies) continue;
    take(property);
    // A statement with a subproperty also holds for the property above it, so the class follows
    // from it too.
    for (const auto& sub : schema_descendants(schema.subproperties_of, property)) take(sub);
  }
  return result;
}

// The four RDFS predicates are handled whatever owl says; other unmatched triples are ignored.
void schema_add_triple(RewriteSchema& schema, OwlPropertyAxioms& axioms, std::string_view s,
                       std::string_view p, std::string_view o, bool owl) {
  const std::string subject(s);
  const std::string object(o);
  if (p == kSubClassOf) {
    schema_add_subclass(schema, subject, object);
  } else if (p == kSubPropertyOf) {
    schema_add_subproperty(schema, subject, object);
  } else if (p == kDomain) {
    schema_add_domain(schema, subject, object);
  } else if (p == kRange) {
    schema_add_range(schema, subject, object);
  } else if (!owl) {
    return;
  } else if (p == kEquivalentClass) {
    // Equivalence becomes two opposite edges, a cycle that schema_descendants tolerates.
    schema_add_subclass(schema, subject, object);
    schema_add_subclass(schema, object, subject);
  } else if (p == kEquivalentProperty) {
    schema_add_subproperty(schema, subject, object);
    schema_add_subproperty(schema, object, subject);
  } else if (p == kInverseOf) {
    owl_axioms_add_inverse(axioms, subject, object);
  } else if (p == kRdfType && o == kSymmetricProperty) {
    owl_axioms_add_symmetric(axioms, subject);
  } else if (p == kRdfType && o == kTransitiveProperty) {
    owl_axioms_add_transitive(axioms, subject);
  }
}

}  // namespace zinq::reasoner
