// The Turtle and TriG writers of stored quads. Both take quads and the term dictionary of their
// state and return the whole document. Every IRI is written in full between angle brackets
// (characters that IRIREF does not admit as \u escapes); literals keep their datatype or
// language tag (decoded by the block store's literal codec); blank nodes keep their import
// scope in the label they print; quoted triples stand between "<<" and ">>". Subjects,
// predicates and graphs are sorted, so the same quads always give the same text; only the
// objects of one subject and predicate keep their input order. Neither writer fails, and
// neither leaves a quad out: a term the dictionary cannot name is written as a placeholder (a
// subject as the blank node "_:unresolved_" and its term id in hexadecimal, a predicate as
// "<urn:zinq:unresolved:" and its id, an object or a part of a quoted triple as the literal
// "[unresolved]").
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/blockstore/encoded_quad.hpp>
#include <zinq/storage/dictionary.hpp>

namespace zinq::rdf_turtle {

enum class WriterSubjectKind : std::uint8_t { Iri, BlankNode, QuotedTriple };

// The subject of a group. An IRI holds its text; a blank node its printed label (without
// "_:"); a quoted triple its three written components. Ordered by kind (IRIs, then blank
// nodes, then quoted triples), then by the bytes of the texts.
struct WriterSubject {
  WriterSubjectKind kind = WriterSubjectKind::Iri;
  std::string text;
  std::string predicate;  // quoted triples only
  std::string object;     // quoted triples only

  friend auto operator<=>(const WriterSubject&, const WriterSubject&) = default;
  friend bool operator==(const WriterSubject&, const WriterSubject&) = default;
};

// Subject, then predicate IRI text, then the written objects in input order.
using SubjectGroups = std::map<WriterSubject, std::map<std::string, std::vector<std::string>>>;

[[nodiscard]] std::string write_turtle(std::span<const blockstore::EncodedQuad> quads,
                                       const storage::Dictionary& dictionary);

// A prefix the Turtle writer may use. An IRI (subject, predicate, object or datatype; not inside
// a quoted triple) that starts with `iri` and whose rest is a plain local name (ASCII letters,
// digits, "_" and "-", not starting with "-") is written as name:rest, and the text begins with
// an @prefix line for each prefix so used. Where two prefixes fit, the longer namespace wins.
// A name that cannot stand as a prefix in Turtle is not used.
struct TurtlePrefix {
  std::string name;
  std::string iri;
};

[[nodiscard]] std::string write_turtle(std::span<const blockstore::EncodedQuad> quads,
                                       const storage::Dictionary& dictionary,
                                       std::span<const TurtlePrefix> prefixes);
[[nodiscard]] std::string write_trig(std::span<const blockstore::EncodedQuad> quads,
                                     const storage::Dictionary& dictionary);

// Groups quads by subject and predicate; every quad lands in a group, under the placeholders
// above where the dictionary cannot name a term.
[[nodiscard]] SubjectGroups group_quads_by_subject(std::span<const blockstore::EncodedQuad> quads,
                                                   const storage::Dictionary& dictionary);

// "<iri>", "_:label" or "<< s p o >>".
[[nodiscard]] std::string subject_text(const WriterSubject& subject);

// A literal's text with backslash, double quote, line feed, carriage return and tab escaped.
[[nodiscard]] std::string escape_literal_text(std::string_view text);
// The same, appended to `out`.
void append_escaped_literal(std::string& out, std::string_view text);

// The term forms every writer of stored quads shares, each appended to `out`.
// "<iri>", with the characters IRIREF does not admit written as \u escapes.
void append_iri_ref(std::string& out, std::string_view iri);
// A term id as "<iri>", "_:label" (a stored blank node) or "<< s p o >>"; false, and nothing
// appended, when the dictionary cannot name it.
[[nodiscard]] bool append_resource_term(std::string& out, const blockstore::TermId& id,
                                        const storage::Dictionary& dictionary);
// An object: a resource term, or a literal with its datatype or language tag, or the literal
// "[unresolved]" for a term the dictionary cannot name.
void append_object_term(std::string& out, const blockstore::EncodedObject& object,
                        const storage::Dictionary& dictionary);

// The printed label of a blank node's dictionary text ("urn:zinq:bnode:" and the rest): the
// rest, scope included, with every byte other than an ASCII letter or digit written as "_"
// and two hexadecimal digits, so that different texts never print the same label; "_" for an
// empty rest.
[[nodiscard]] std::string blank_node_print_label(std::string_view dictionary_text);

}  // namespace zinq::rdf_turtle
