// The text forms of query results: SELECT solutions as SPARQL JSON, SPARQL XML, CSV and TSV;
// single terms in N-Triples form; graph results (CONSTRUCT, DESCRIBE) as Turtle.
//
// Every writer builds its whole text in memory and appends to a caller's string (or returns a
// fresh one). The output always reads back in its own format:
// - IRIs: in forms that hold an IRI between angle brackets (N-Triples terms, TSV cells, Turtle)
//   every character that such an IRI may not hold (controls, space, <>"{}|^`\) is written as a
//   \u escape; in JSON such characters of an IRI value are \u escapes of the JSON string and in
//   XML character references, so every reader gets the exact text back. CSV writes the text.
// - Blank nodes: every format prints the label that the Turtle writer of stored graphs prints
//   (letters and digits kept, every other byte as "_" and two hexadecimal digits), so the same
//   node has one label everywhere and the label is always a valid Turtle label.
// - XML: a carriage return is written as a character reference (XML readers would turn a raw
//   one into a line feed), and so are tab and line feed inside attribute values. A character
//   that XML 1.0 cannot hold at all (a control character other than tab, line feed and
//   carriage return, U+FFFE, U+FFFF) makes the XML writer refuse the document.
// - Text that is not valid UTF-8 is refused by every writer.
// - A language tag that is not a well-formed tag is refused by the N-Triples forms (TSV,
//   Turtle), which have no way to escape it.
// A refusal is a `ResultWriteError` naming the row (or triple) and the variable; what was
// already appended to the output is then incomplete and must be discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <zinq/algebra/term.hpp>
#include <zinq/core/error_category.hpp>
#include <zinq/executor/solution.hpp>

namespace zinq::executor {

// The text form a client asks for. SELECT results come as JSON for every format without a form
// of its own (`Turtle`, `NTriples`).
enum class ResultFormat : std::uint8_t { Json, Xml, Csv, Tsv, Turtle, NTriples };

enum class ResultWriteErrorKind : std::uint8_t {
  InvalidUtf8,   // a text holds bytes that are not UTF-8
  XmlCharacter,  // a character that XML 1.0 cannot hold
  LanguageTag,   // a language tag the N-Triples forms cannot write
};

struct ResultWriteError {
  static constexpr core::ErrorCategory kCategory = core::ErrorCategory::Sparql;

  ResultWriteErrorKind kind = ResultWriteErrorKind::InvalidUtf8;
  // The byte offset of the bad sequence in its text (InvalidUtf8), the code point
  // (XmlCharacter), or unused.
  std::uint32_t value = 0;
  std::string tag;  // LanguageTag only
  // Where: the row of a SELECT result or the triple of a graph (counted from 0) and the
  // variable whose value could not be written; absent for a single term.
  std::optional<std::size_t> row;
  std::string variable;
  bool triple = false;  // `row` counts triples

  // "cannot write results: ..." with the cause and the place, e.g.
  // "cannot write results: character U+0001 cannot be written in XML 1.0 (row 3, variable ?x)".
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ResultWriteError&, const ResultWriteError&) = default;
};

template <class T>
using WriteResult = std::expected<T, ResultWriteError>;

// ---------------------------------------------------------------------------------------------
// Documents

// The whole results document of `solutions` over `variables` (names without "?"), in their
// order; a variable that a solution does not bind is unbound in that row, a binding of a
// variable that is not listed is not written.
[[nodiscard]] WriteResult<std::string> write_select_results(std::span<const std::string> variables,
                                                            std::span<const Solution> solutions,
                                                            ResultFormat format);
// The same, appended to `out`.
[[nodiscard]] WriteResult<void> write_select_results(std::string& out,
                                                     std::span<const std::string> variables,
                                                     std::span<const Solution> solutions,
                                                     ResultFormat format);

// One triple of a graph result.
struct GraphTriple {
  algebra::TermPattern subject;
  algebra::TermPattern predicate;
  algebra::TermPattern object;
};

// The triples as Turtle: grouped by subject (";" between predicates) and predicate (","
// between objects), subjects and predicates in order of first appearance, objects in input
// order (duplicates kept); no prefixes, every term in its N-Triples form. Empty for no triples.
[[nodiscard]] WriteResult<std::string> write_graph_turtle(std::span<const GraphTriple> triples);

// ---------------------------------------------------------------------------------------------
// Terms and texts, each appended to `out`

// N-Triples form: <iri>, "literal"@tag^^<datatype>, _:label, << s p o >>; a variable as ?name
// and a list as a literal of its display form.
[[nodiscard]] WriteResult<void> write_term_ntriples(std::string& out, const algebra::TermPattern& term);
// The N-Triples form as a new text.
[[nodiscard]] WriteResult<std::string> term_ntriples(const algebra::TermPattern& term);
// The value object of a SPARQL JSON binding.
[[nodiscard]] WriteResult<void> write_term_json(std::string& out, const algebra::TermPattern& term);
// The value element of a SPARQL XML binding.
[[nodiscard]] WriteResult<void> write_term_xml(std::string& out, const algebra::TermPattern& term);
// One CSV cell (lossy: a literal keeps only its lexical form).
[[nodiscard]] WriteResult<void> write_term_csv(std::string& out, const algebra::TermPattern& term);

// A JSON string (quotes included).
[[nodiscard]] WriteResult<void> write_json_string(std::string& out, std::string_view text);
// Element text with &quot; &amp; &lt; &gt; and a carriage return as &#13;.
[[nodiscard]] WriteResult<void> write_xml_escaped(std::string& out, std::string_view text);
// A CSV field, between double quotes (inner quotes doubled) when it holds a comma, a double
// quote, a line feed or a carriage return.
[[nodiscard]] WriteResult<void> write_csv_field(std::string& out, std::string_view text);

// The text of an IRI: a full IRI's text, a prefixed name as prefix:local.
[[nodiscard]] std::string iri_ref_text(const algebra::IriRef& iri);
// The label a blank node is printed with (without "_:").
[[nodiscard]] std::string printed_blank_label(std::string_view label);

}  // namespace zinq::executor
