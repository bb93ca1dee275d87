// RdfTriple: one triple as an RDF reader produces it. Subjects are IRIs, blank nodes or quoted
// (RDF-star) triples; objects add literals in three forms: `Literal` (no datatype, no language
// tag), `TypedLiteral` and `LangLiteral`, each keeping what the document wrote.
//
// A triple owns all its texts and, through `Triple`, its nested triples; copies are deep, so a
// copy shares nothing with its source. The model validates nothing: texts are what the reader
// produced. Blank-node labels carry no "_:" and no scope; keeping the nodes of two documents
// apart is the consumer's task.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zinq::rdf_model {

struct RdfTriple;

struct Iri {
  std::string text;
  friend bool operator==(const Iri&, const Iri&) = default;
};

struct BlankNode {
  std::string label;
  friend bool operator==(const BlankNode&, const BlankNode&) = default;
};

struct Literal {
  std::string value;
  friend bool operator==(const Literal&, const Literal&) = default;
};

struct TypedLiteral {
  std::string value;
  std::string datatype;
  friend bool operator==(const TypedLiteral&, const TypedLiteral&) = default;
};

struct LangLiteral {
  std::string value;
  std::string lang;
  friend bool operator==(const LangLiteral&, const LangLiteral&) = default;
};

// A quoted triple: a term only, never a stated triple. Holds its triple in an allocation of its
// own and copies it deeply.
class Triple {
 public:
  explicit Triple(RdfTriple triple);
  Triple(const Triple& other);
  Triple(Triple&&) noexcept = default;
  Triple& operator=(const Triple& other);
  Triple& operator=(Triple&&) noexcept = default;
  ~Triple();

  [[nodiscard]] const RdfTriple& triple() const { return *triple_; }
  [[nodiscard]] RdfTriple& triple() { return *triple_; }

  friend bool operator==(const Triple& a, const Triple& b);

 private:
  std::unique_ptr<RdfTriple> triple_;
};

using RdfSubject = std::variant<Iri, BlankNode, Triple>;
using RdfObject = std::variant<Iri, BlankNode, Literal, TypedLiteral, LangLiteral, Triple>;

struct RdfTriple {
  RdfSubject subject;
  std::string predicate;
  RdfObject object;
  friend bool operator==(const RdfTriple&, const RdfTriple&) = default;
};

// Appends a triple to a reader's list; the list is in the order the triples were completed.
inline void emit_triple(std::vector<RdfTriple>& list, RdfTriple triple) {
  list.push_back(std::move(triple));
}

// The N-Triples form of a term or triple (N-Triples-star for quoted triples), for tests and
// diagnostics: IRIs in angle brackets, blank nodes as "_:label", literals with their escapes.
// Labels are written as they are, so a label a reader generated ("-anon0") gives text that an
// N-Triples reader refuses.
[[nodiscard]] std::string to_ntriples(const RdfSubject& subject);
[[nodiscard]] std::string to_ntriples(const RdfObject& object);
[[nodiscard]] std::string to_ntriples(const RdfTriple& triple);

}  // namespace zinq::rdf_model
