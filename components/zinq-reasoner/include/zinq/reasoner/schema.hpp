// The vocabulary that reasoning by rewrite reads: class and property hierarchies (stored
// downwards, keyed by the super-class or super-property), domains and ranges, and the OWL
// inverse, symmetric and transitive properties. Maps and sets are keyed by IRI text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <zinq/executor/rule_fixpoint.hpp>

namespace zinq::reasoner {

using executor::IriRelation;
using executor::IriSet;

inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kSubClassOf = "http://www.w3.org/2000/01/rdf-schema#subClassOf";
inline constexpr std::string_view kSubPropertyOf =
    "http://www.w3.org/2000/01/rdf-schema#subPropertyOf";
inline constexpr std::string_view kDomain = "http://www.w3.org/2000/01/rdf-schema#domain";
inline constexpr std::string_view kRange = "http://www.w3.org/2000/01/rdf-schema#range";
inline constexpr std::string_view kEquivalentClass =
    "http://www.w3.org/2002/07/owl#equivalentClass";
inline constexpr std::string_view kEquivalentProperty =
    "http://www.w3.org/2002/07/owl#equivalentProperty";
inline constexpr std::string_view kInverseOf = "http://www.w3.org/2002/07/owl#inverseOf";
inline constexpr std::string_view kSymmetricProperty =
    "http://www.w3.org/2002/07/owl#SymmetricProperty";
inline constexpr std::string_view kTransitiveProperty =
    "http://www.w3.org/2002/07/owl#TransitiveProperty";

struct RewriteSchema {
  // super-class -> its direct sub-classes (an equivalence is an edge both ways).
  IriRelation subclasses_of;
  // super-property -> its direct sub-properties.
  IriRelation subproperties_of;
  // property -> its domain classes.
  IriRelation domains;
  // property -> its range classes.
  IriRelation ranges;

  [[nodiscard]] bool empty() const {
    return subclasses_of.empty() && subproperties_of.empty() && domains.empty() && ranges.empty();
  }
};

struct OwlPropertyAxioms {
  // property -> the properties declared inverse to it, both ways.
  IriRelation inverse_of;
  IriSet symmetric;
  IriSet transitive;

  [[nodiscard]] bool empty() const {
    return inverse_of.empty() && symmetric.empty() && transitive.empty();
  }
};

[[nodiscard]] inline RewriteSchema rdfs_schema_new() { return {}; }
[[nodiscard]] inline OwlPropertyAxioms owl_axioms_new() { return {}; }

// Adding a pair already present changes nothing.
void schema_add_subclass(RewriteSchema& schema, std::string sub_class, std::string super_class);
void schema_add_subproperty(RewriteSchema& schema, std::string sub_property,
                            std::string super_property);
void schema_add_domain(RewriteSchema& schema, std::string property, std::string class_iri);
void schema_add_range(RewriteSchema& schema, std::string property, std::string class_iri);
void owl_axioms_add_inverse(OwlPropertyAxioms& axioms, std::string p, std::string q);
void owl_axioms_add_symmetric(OwlPropertyAxioms& axioms, std::string property);
void owl_axioms_add_transitive(OwlPropertyAxioms& axioms, std::string property);

// Every IRI reachable from `start` in one or more steps, once each, in breadth-first discovery
// order. `start` itself is included exactly when it lies on a cycle.
[[nodiscard]] std::vector<std::string> schema_descendants(const IriRelation& relation,
                                                          std::string_view start);

// The properties whose domain (or range, by `relation`) is `class_iri` or one of its
// descendants, with all their sub-properties: using one entails membership of the class.
[[nodiscard]] std::vector<std::string> properties_implying_class(const RewriteSchema& schema,
                                                                 std::string_view class_iri,
                                                                 const IriRelation& relation);

// One stored IRI triple into the schema and axioms, as the loaders would read it: the RDFS
// vocabulary always, the OWL equivalences and property axioms only with `owl`. For rebuilds that
// hold their triples in memory and for tests.
void schema_add_triple(RewriteSchema& schema, OwlPropertyAxioms& axioms, std::string_view subject,
                       std::string_view predicate, std::string_view object, bool owl);

}  // namespace zinq::reasoner
