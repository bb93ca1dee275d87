#pragma once
// Query answers as the client shows them: the node's term texts read into result terms, the
// rows of one answer converted into a boolean or solutions, and the two line formats of the
// query command.
//
// A term text is N-Triples-like: "<iri>", "_:label", "\"lexical\"" with an optional "@lang"
// or "^^<datatype>". In a lexical form a backslash before a backslash, n, r, t or a quotation
// mark stands for that character; \uXXXX and \UXXXXXXXX stand for the code point they name
// (the node's writer escapes every backslash, so nothing it sends changes meaning by this);
// any other backslash pair stands for both characters, and a final backslash for itself.
//
// tsv lines escape tab, line feed, carriage return and backslash in values (\t \n \r \\), so
// that no value can split a row or a line; json lines are one JSON object per row.
//
// A graph answer (CONSTRUCT, DESCRIBE: rows of subject, predicate and object) is a graph, not a
// table of texts: in tsv it is written as an N-Triples document, one triple a line and no
// header, and in json as one object a triple whose three values are the terms' N-Triples
// texts. Either way a blank node stays a blank node (its label, or a label made from it that
// N-Triples can hold), and a literal keeps its language tag or datatype.

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/client_quic/error.hpp"
#include "zinq/client_quic/row_batch.hpp"
#include "zinq/iri/iri.hpp"

namespace zinq::client_quic {

struct ResultTerm {
  struct Iri {
    iri::Iri value;
    friend bool operator==(const Iri&, const Iri&) = default;
  };
  struct BlankNode {
    std::string label;
    friend bool operator==(const BlankNode&, const BlankNode&) = default;
  };
  struct Literal {
    std::string value;
    std::optional<iri::Iri> datatype;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  struct LangLiteral {
    std::string value;
    std::string lang;
    friend bool operator==(const LangLiteral&, const LangLiteral&) = default;
  };
  std::variant<Iri, BlankNode, Literal, LangLiteral> value;
  friend bool operator==(const ResultTerm&, const ResultTerm&) = default;
};

// One solution: the bound variables by name; an unbound variable is absent.
using ResultRow = std::map<std::string, ResultTerm, std::less<>>;

// The raw answer of a statement: the node's variable names and rows of term texts, one
// optional text per variable.
struct StatementResult {
  std::vector<std::string> variables;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

struct QuerySolutions {
  std::vector<std::string> variables;
  std::vector<ResultRow> rows;
};
struct QueryOutcome {
  std::variant<bool, QuerySolutions> value;
};

enum class OutputFormat : std::uint8_t { Json, Tsv };

// The term of one term text, or the message of its parse error ("unrecognised term format:
// {}", "unclosed IRI: {}", "invalid IRI: {}", "unclosed literal: {}", "invalid datatype IRI:
// {}", "unclosed datatype IRI: {}").
[[nodiscard]] std::expected<ResultTerm, std::string> parse_term_text(std::string_view text);

// One term text read without copying: its kind and value (the IRI, the label, or the lexical
// form, unescaped into `scratch` when it holds an escape), its language tag or datatype IRI.
// The same rules and messages as parse_term_text.
struct TermView {
  enum class Kind : std::uint8_t { Iri, BlankNode, Literal, LangLiteral };
  Kind kind = Kind::Iri;
  std::string_view value;
  std::string_view lang;
  std::optional<std::string_view> datatype;
  // The checked IRI (of an IRI term) and datatype IRI, so that a caller that keeps the term
  // does not parse them again.
  std::optional<iri::IriRef> iri;
  std::optional<iri::IriRef> datatype_iri;
};
[[nodiscard]] std::expected<TermView, std::string> read_term_text(std::string_view text,
                                                                  std::string& scratch);

// The texts that read as IRIs (of IRI terms and datatypes) in the rows written so far: a
// node's rows repeat their predicates, subjects and datatypes, and a text that was checked
// once reads the same way again, so the writers below check a text only when the memo does
// not hold it. A few hundred recent texts, each in the slot its hash names; a writer keeps
// one across the batches of an answer.
//
// Beside them it keeps the path prefixes of those texts, up to and with their last "/" after
// the authority's "//", when the prefix holds no "?" or "#": an IRI's subjects differ in their
// last segment, and such a prefix followed by letters, digits, "-", ".", "_" and "~" alone
// reads as an IRI wherever the whole text it came from did (the path goes on with characters
// a path segment takes, and nothing before it changes).
class IriMemo {
 public:
  [[nodiscard]] bool remembers(std::string_view text) const;
  void remember(std::string_view text);

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kPrefixSlots = 16;
  static std::size_t slot(std::string_view text);
  std::array<std::string, kSlots> slots_;
  std::array<std::string, kPrefixSlots> prefixes_;
};

// The lines of raw rows (entries past the variables ignored, missing or absent ones unbound),
// each term read as above: what the query command writes, without building result rows.
// `Parse` with the first bad term's message; the lines before it stay in `out`. Without a
// memo the rows get one of their own.
[[nodiscard]] std::expected<void, QuicClientError> append_raw_rows(
    std::string& out, const std::vector<std::string>& variables,
    const std::vector<std::vector<std::optional<std::string>>>& rows, OutputFormat format,
    IriMemo* memo = nullptr);
// The same lines of a batch read in place.
[[nodiscard]] std::expected<void, QuicClientError> append_raw_rows(
    std::string& out, const std::vector<std::string>& variables, const RowBatchView& rows,
    OutputFormat format, IriMemo& memo);

// True when `variables` are those of a graph answer: subject, predicate, object.
[[nodiscard]] bool is_graph_answer(const std::vector<std::string>& variables);

// The triples of raw graph rows (subject, predicate, object term texts) in the form above.
// Rows that are no RDF triple (an entry missing, a literal subject, a predicate that is not an
// IRI) are left out, as a graph template leaves them out. `Parse` with the first bad term's
// message; the lines before it stay in `out`.
[[nodiscard]] std::expected<void, QuicClientError> append_graph_rows(
    std::string& out, const std::vector<std::vector<std::optional<std::string>>>& rows,
    OutputFormat format);
[[nodiscard]] std::expected<void, QuicClientError> append_graph_rows(
    std::string& out, const RowBatchView& rows, OutputFormat format, IriMemo& memo);

// One term in N-Triples form: an IRI between angle brackets (characters an IRI reference
// cannot hold as \u escapes), a blank node as "_:" and its label (a label of other characters
// than letters, digits and "_" is written as "h-" and its bytes in hexadecimal, so that
// distinct labels stay distinct), a literal quoted with its tag or datatype (xsd:string left
// implicit).
void append_ntriples_term(std::string& out, const TermView& term);

// The lexical form between a literal's quotation marks, unescaped.
[[nodiscard]] std::string unescape_lexical(std::string_view escaped);

// True when the answer is that of an ASK query: one variable "result", one row, its entry
// exactly "true" or "false".
[[nodiscard]] std::optional<bool> ask_answer(const StatementResult& answer);

// The answer as a boolean or as solutions; `Parse` with the first term's message.
[[nodiscard]] std::expected<QueryOutcome, QuicClientError> convert_query_rows(
    const StatementResult& answer);
// The row count of an answer taken batch by batch: what the outcome of convert_query_rows on
// the whole answer would hold (1 for a true boolean, 0 for a false one, else its rows), or the
// same error, with every bound term read and its IRIs checked as there but no row built. The
// variables are the answer's first non-empty list; rows that came before it are kept until it
// comes, as the whole answer reads them against it too. An answer whose variables never come
// keeps every row it sends, owned, to its end.
class QueryRowCount {
 public:
  void add(const std::vector<std::string>& variables, const RowBatchView& batch);
  [[nodiscard]] std::expected<std::uint64_t, QuicClientError> result() const;

 private:
  template <class Rows>
  void check(const Rows& rows);

  std::uint64_t rows_ = 0;
  std::vector<std::string> variables_;
  std::vector<std::vector<std::optional<std::string>>> waiting_;
  // The first row's first entry: a boolean answer's value, which is not read as a term.
  std::optional<std::string> first_;
  // The first fault; the terms after it are not read.
  std::optional<QuicClientError> error_;
  std::string scratch_;
  IriMemo memo_;
};

// The rows alone, converted against `variables` (entries past the list ignored, missing or
// absent ones unbound).
[[nodiscard]] std::expected<std::vector<ResultRow>, QuicClientError> convert_rows(
    const std::vector<std::string>& variables,
    const std::vector<std::vector<std::optional<std::string>>>& rows);

// The text of a bound value: the IRI, the label, the lexical form.
[[nodiscard]] std::string_view result_term_text(const ResultTerm& term);

// The header line (tsv: the names joined by tabs; json: nothing) and one row's line.
void append_result_header(std::string& out, const std::vector<std::string>& variables,
                          OutputFormat format);
void append_result_row(std::string& out, const std::vector<std::string>& variables,
                       const ResultRow& row, OutputFormat format);
// One value written as a JSON string, and as a tsv field.
void append_json_string(std::string& out, std::string_view text);
void append_tsv_field(std::string& out, std::string_view text);

// The same lines written to `out` (standard output by default).
void print_result_header(const std::vector<std::string>& variables, OutputFormat format,
                         std::FILE* out = stdout);
void print_result_row(const std::vector<std::string>& variables, const ResultRow& row,
                      OutputFormat format, std::FILE* out = stdout);

}  // namespace zinq::client_quic
