// The SHACL shape loader: the triples of a workspace's shapes graph `urn:zinq:shacl` turned into
// the `Schema` the workspace protocol carries (node shapes, property shapes, owl:hasKey
// declarations). It only builds records: it validates no data, keeps nothing between calls,
// takes no lock and stops at the first fault, returning no partial schema.
//
// Shapes never nest: every shape-valued parameter (sh:property, sh:node, sh:not, sh:and, sh:or,
// sh:xone, sh:qualifiedValueShape) holds another shape's IRI, unchecked. Path structures are
// followed through blank nodes; a path that leads back to a node it is inside of, that nests
// deeper than kMaxPathDepth levels or that holds more than kMaxPathNodes nodes fails with
// `InvalidPropertyValue` instead of recursing without end.
//
// `triple_from_quad` turns one stored quad into terms: dictionary texts under
// "urn:zinq:bnode:" become blank nodes (labelled by the rest of the text, scope included),
// other texts IRIs; literal objects keep their datatype and language through the blockstore's
// literal codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/protocol/records/shacl.hpp>
#include <zinq/protocol/records/term.hpp>

namespace zinq::storage {
class Dictionary;
}

namespace zinq::host {

using protocol::Term;

struct Triple {
  Term subject;
  Term predicate;
  Term object;
  friend bool operator==(const Triple&, const Triple&) = default;
};

struct TermHash {
  std::size_t operator()(const Term& term) const noexcept;
};

// A subject's (predicate, object) pairs, in the order the triples came; a repeated triple
// gives a repeated pair.
using PredicateObjects = std::vector<std::pair<Term, Term>>;
using SubjectIndex = std::unordered_map<Term, PredicateObjects, TermHash>;

[[nodiscard]] SubjectIndex group_triples_by_subject(std::vector<Triple> triples);

// How deep a property path may nest (each of inverse, alternative, sequence and the three
// repetitions is one level).
inline constexpr std::size_t kMaxPathDepth = 64;
// How many path nodes one path may hold, counted as read (a node shared by two branches counts
// twice).
inline constexpr std::size_t kMaxPathNodes = 4096;

class ShaclError {
 public:
  enum class Kind : std::uint8_t {
    MissingProperty,       // shape, property: "shape {}: missing required property {}"
    InvalidPropertyValue,  // shape, property, expected, found:
                           // "shape {}: property {} expected {}, found {}"
    InvalidIri,            // iri: "invalid IRI: {}"
    ShapeNotFound,         // shape: "shape not found: {}"
    MalformedList,         // node, detail: "malformed RDF list at node {}: {}"
    UnknownNodeKind,       // value: "unknown sh:nodeKind value: {}"
    UnknownSeverity,       // value: "unknown sh:severity value: {}"
  };

  ShaclError(Kind kind, std::vector<std::string> fields)
      : kind_(kind), fields_(std::move(fields)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::vector<std::string>& fields() const { return fields_; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ShaclError&, const ShaclError&) = default;

 private:
  Kind kind_;
  std::vector<std::string> fields_;
};

// An IRI between angle brackets, "_:" and a blank node's label, a literal's value between
// double quotes (datatype left out), a tagged literal's value in quotes, "@" and the tag.
// Nothing is escaped.
[[nodiscard]] std::string term_display(const Term& term);
// The IRI text, the label or the literal's value, bare.
[[nodiscard]] std::string_view term_text(const Term& term);

// A graph's triples as the loader reads them: terms in a table, each triple three positions
// in it. An id read from quads (an IRI or a blank node) and a term of a graph made from
// triples takes one entry however often it comes; a literal read from quads takes one each
// time. No text is copied for ids: IRIs are the dictionary's entries and blank-node labels
// views of their texts; literals read from quads sit in the graph's own arena, and the texts
// of a graph made from triples are views of those triples, which it keeps. A triple costs 12
// bytes. Moving a graph keeps every view valid (a graph moved from takes nothing more).
class ShapeGraph {
 public:
  using TermIndex = std::uint32_t;
  enum class TermKind : std::uint8_t { Iri, BlankNode, Literal, LangLiteral };
  struct TermView {
    TermKind kind = TermKind::Iri;
    const iri::Iri* iri = nullptr;  // the IRI, a typed literal's datatype
    std::string_view text;          // a blank node's label, a literal's value
    std::string_view lang;          // a tagged literal's tag
  };
  struct TripleTerms {
    TermIndex subject;
    TermIndex predicate;
    TermIndex object;
  };

  ShapeGraph() = default;
  // Terms equal as values are one term.
  explicit ShapeGraph(std::vector<Triple> triples);
  // The arena's free room stays with the chunk it is in: a graph moved from writes its next
  // text into a chunk of its own, not into the one it gave away.
  ShapeGraph(ShapeGraph&& other) noexcept
      : terms_(std::move(other.terms_)),
        triples_(std::move(other.triples_)),
        arena_(std::move(other.arena_)),
        arena_next_(std::exchange(other.arena_next_, nullptr)),
        arena_left_(std::exchange(other.arena_left_, 0)),
        iris_(std::move(other.iris_)),
        kept_(std::move(other.kept_)) {}
  ShapeGraph& operator=(ShapeGraph&& other) noexcept {
    terms_ = std::move(other.terms_);
    triples_ = std::move(other.triples_);
    arena_ = std::move(other.arena_);
    arena_next_ = std::exchange(other.arena_next_, nullptr);
    arena_left_ = std::exchange(other.arena_left_, 0);
    iris_ = std::move(other.iris_);
    kept_ = std::move(other.kept_);
    return *this;
  }

  [[nodiscard]] const std::vector<TermView>& terms() const { return terms_; }
  [[nodiscard]] const std::vector<TripleTerms>& triples() const { return triples_; }
  [[nodiscard]] const TermView& term(TermIndex at) const { return terms_[at]; }
  // The term as the records carry it.
  [[nodiscard]] Term record_term(TermIndex at) const;

  // A term whose views outlive the graph (or point into it); `add_literal` copies its texts.
  TermIndex add_term(const TermView& view);
  TermIndex add_literal(std::string_view value, const iri::Iri* datatype, std::string_view lang);
  void add_triple(TermIndex subject, TermIndex predicate, TermIndex object) {
    triples_.push_back({subject, predicate, object});
  }
  void reserve_triples(std::size_t count) { triples_.reserve(count); }
  // An IRI held by the graph, for a datatype that is no dictionary entry.
  const iri::Iri* keep_iri(iri::Iri iri);

 private:
  std::string_view keep(std::string_view text);

  std::vector<TermView> terms_;
  std::vector<TripleTerms> triples_;
  std::vector<std::unique_ptr<char[]>> arena_;
  char* arena_next_ = nullptr;
  std::size_t arena_left_ = 0;
  std::vector<std::unique_ptr<iri::Iri>> iris_;
  std::vector<Triple> kept_;  // the triples a graph was made from, which its views point into
};

// Quads of one graph read into the ShapeGraph the reader is made for, over the dictionary that
// holds their terms, which must outlive the graph; the graph outlives the reader and is not
// moved while it reads. A term id is looked up in the dictionary the first time it comes only;
// a datatype that is not one of the common ones is checked as an IRI once. A quad that
// triple_from_quad gives no triple for adds no triple and answers false. The ids met are the
// graph's terms: another graph takes a reader of its own.
class ShapeGraphReader {
 public:
  ShapeGraphReader(const storage::Dictionary& dictionary, ShapeGraph& graph);
  ShapeGraphReader(const ShapeGraphReader&) = delete;
  ShapeGraphReader& operator=(const ShapeGraphReader&) = delete;
  ~ShapeGraphReader();
  bool append(const blockstore::EncodedQuad& quad);

 private:
  struct State;
  std::optional<ShapeGraph::TermIndex> id_term(const blockstore::TermId& id);

  const storage::Dictionary& dictionary_;
  ShapeGraph& graph_;
  std::unique_ptr<State> state_;
};

[[nodiscard]] std::expected<protocol::Schema, ShaclError> parse_shapes_graph(
    const ShapeGraph& graph);
// The same over triples (made into a ShapeGraph first).
[[nodiscard]] std::expected<protocol::Schema, ShaclError> parse_shapes_graph(
    std::vector<Triple> triples);

// The quad as terms over the dictionary; none when the subject, the predicate or an id object
// is not in it, for a quoted-triple object, and for literal bytes the codec did not write.
[[nodiscard]] std::optional<Triple> triple_from_quad(const blockstore::EncodedQuad& quad,
                                                     const storage::Dictionary& dictionary);
// The same triple appended to `out`, built in place; false, and nothing appended, where
// triple_from_quad gives none.
bool append_triple_from_quad(const blockstore::EncodedQuad& quad,
                             const storage::Dictionary& dictionary, std::vector<Triple>& out);

// append_triple_from_quad over a graph's quads one after another, into one list that is only
// appended to meanwhile. A page gives a subject's quads together and a graph uses few
// predicates: the subject and the predicates met last are copied from the triples already in
// the list instead of being looked up in the dictionary again. The reader forgets them when
// handed another list or one whose size is not the one its last append left; between its
// appends the list may not be changed otherwise (a triple replaced in place goes unnoticed).
class TripleReader {
 public:
  explicit TripleReader(const storage::Dictionary& dictionary) : dictionary_(dictionary) {}
  bool append(const blockstore::EncodedQuad& quad, std::vector<Triple>& out);

 private:
  // An id and the position of a triple of `out_` that holds its term.
  struct Seen {
    blockstore::TermId id;
    std::size_t at = 0;
    bool set = false;
  };
  const Term* seen_term(const Seen& seen, const blockstore::TermId& id, bool subject) const;

  const storage::Dictionary& dictionary_;
  const std::vector<Triple>* out_ = nullptr;
  std::size_t size_ = 0;  // the list's size after the last append
  Seen subject_;
  std::array<Seen, 16> predicates_{};
};

}  // namespace zinq::host
