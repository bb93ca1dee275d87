// The value model of query evaluation: how a term value reads as a number, a string or a
// boolean, how results are written (lexical form and datatype), and when two values are equal.
//
// Every function here is a pure function of its arguments. A result absent from an
// std::optional is "no value", the error value of SPARQL expressions; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zinq/algebra/term.hpp>

namespace zinq::executor {

using algebra::TermPattern;
using algebra::PatternLiteral;

// The datatype and vocabulary IRIs the functions know.
namespace vocab {
inline constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";
inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
inline constexpr std::string_view kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";
inline constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
inline constexpr std::string_view kXsdDecimal = "http://www.w3.org/2001/XMLSchema#decimal";
inline constexpr std::string_view kXsdFloat = "http://www.w3.org/2001/XMLSchema#float";
inline constexpr std::string_view kXsdDouble = "http://www.w3.org/2001/XMLSchema#double";
inline constexpr std::string_view kXsdDateTime = "http://www.w3.org/2001/XMLSchema#dateTime";
inline constexpr std::string_view kXsdDayTimeDuration =
    "http://www.w3.org/2001/XMLSchema#dayTimeDuration";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfLangString =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";
inline constexpr std::string_view kRdfDirLangString =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#dirLangString";
}  // namespace vocab

// A term of a built-in IRI (a copy of a constant parsed once).
[[nodiscard]] TermPattern known_iri_term(std::string_view text);
// An IriRef of a built-in IRI.
[[nodiscard]] algebra::IriRef known_iri(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Result builders

// `text` typed xsd:string.
[[nodiscard]] TermPattern string_literal(std::string text);
// "true" or "false" typed xsd:boolean.
[[nodiscard]] TermPattern boolean_literal(bool b);
// The decimal digits of `i` (a "-" for negatives, no "+", no leading zeros), xsd:integer.
[[nodiscard]] TermPattern integer_literal(std::int64_t i);
// The shortest decimal text of `x` that reads back as `x`, never with an exponent and without a
// fraction when integral ("2", "2.5", "-0", "NaN", "inf", "-inf"), typed xsd:decimal.
[[nodiscard]] TermPattern decimal_literal_from_f64(double x);
// The scientific form (`double_text`), typed xsd:double.
[[nodiscard]] TermPattern double_literal(double x);
// A literal of datatype `datatype` whose lexical form follows it: xsd:integer truncates
// (saturating, NaN as 0), xsd:decimal writes integral values with one fraction digit ("3.0"),
// anything else the scientific form.
[[nodiscard]] TermPattern numeric_literal_from_f64(double x, std::string_view datatype);
// `text` with the tag, direction and datatype of `like`.
[[nodiscard]] TermPattern literal_like(const PatternLiteral& like, std::string text);
// A literal of `text` and the datatype IRI `datatype` (a built-in one).
[[nodiscard]] TermPattern typed_literal(std::string text, std::string_view datatype);

// The lexical forms the builders write.
[[nodiscard]] std::string integer_text(std::int64_t i);
[[nodiscard]] std::string decimal_text(double x);
// Shortest mantissa that reads back, an upper-case E, the exponent without "+" and without
// leading zeros: 1.5E0, 1E-3, 1.23456E5; either zero "0.0E0"; "NaN", "inf", "-inf".
[[nodiscard]] std::string double_text(double x);

// ---------------------------------------------------------------------------------------------
// Readers

// The whole text as a float: optional sign, digits with an optional point and fraction (not both
// sides empty), optional exponent; or inf, infinity, nan in any case after the optional sign. A
// magnitude beyond the range is an infinity. No spaces.
[[nodiscard]] std::optional<double> read_float(std::string_view text);
// An optional sign and one or more ASCII digits whose value fits an i64.
[[nodiscard]] std::optional<std::int64_t> read_integer(std::string_view text);

// The literal of `t`, or null.
[[nodiscard]] const PatternLiteral* as_literal(const TermPattern& t);
// Whether `literal`'s datatype is the full IRI `datatype`, byte for byte.
[[nodiscard]] bool has_datatype(const PatternLiteral& literal, std::string_view datatype);
// The text of a full datatype IRI, or empty when absent or prefixed.
[[nodiscard]] std::string_view datatype_text(const PatternLiteral& literal);
// One of the four numeric datatypes (xsd:integer, xsd:decimal, xsd:float, xsd:double) or a
// datatype derived from xsd:integer (xsd:short, xsd:unsignedByte, ...).
[[nodiscard]] bool is_numeric_datatype_iri(std::string_view datatype);

// The float of a literal typed with a numeric datatype whose lexical form reads as a float.
[[nodiscard]] std::optional<double> is_numeric_datatype(const TermPattern& t);
// The i64 of a literal typed xsd:integer whose lexical form reads as an integer.
[[nodiscard]] std::optional<std::int64_t> integer_value_of(const TermPattern& t);

enum class NumericKind : std::uint8_t { Integer, Floating, NotNumeric };
struct NumericValue {
  NumericKind kind = NumericKind::NotNumeric;
  std::int64_t integer = 0;
  double floating = 0;
  std::string_view datatype;  // the literal's datatype text, valid while the term lives
};
[[nodiscard]] NumericValue literal_numeric_value(const TermPattern& t);

// A literal without tag whose datatype is absent or xsd:string.
[[nodiscard]] bool is_string_like(const PatternLiteral& literal);
// A string literal, as the string functions take: simple, xsd:string or language-tagged.
[[nodiscard]] bool is_string_literal(const TermPattern& t);

// ---------------------------------------------------------------------------------------------
// Equality and truth

// Structural equality (sameTerm): the algebra's own equality.
[[nodiscard]] inline bool term_eq(const TermPattern& a, const TermPattern& b) { return a == b; }
// A deep copy: the algebra's own copy.
[[nodiscard]] inline TermPattern term_clone(const TermPattern& t) { return t; }

// The two-string functions' rule: both string literals; when `b` has a tag, `a` has the same
// tag.
[[nodiscard]] bool argument_compatible(const TermPattern& a, const TermPattern& b);

// The effective boolean value; never fails (a non-literal is false).
[[nodiscard]] bool effective_boolean_value(const TermPattern& t);
// The meaning of "=": numbers by value, string-like literals by lexical form, else sameTerm.
[[nodiscard]] bool values_equal(const TermPattern& a, const TermPattern& b);

}  // namespace zinq::executor
