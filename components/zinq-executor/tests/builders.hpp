// Short forms for building terms and expressions in the executor's tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <zinq/algebra/algebra.hpp>
#include <zinq/executor/values.hpp>

namespace zinq::executor::testing {

using algebra::Expression;
using algebra::TermPattern;

// A literal; `datatype` empty gives one without datatype.
inline TermPattern lit(std::string value, std::string_view datatype = vocab::kXsdString) {
  algebra::PatternLiteral literal;
  literal.value = std::move(value);
  // An empty `datatype` leaves the field unset, which `show` prints without a "^^" suffix. The
  // default counts as a stated datatype, so lit("abc") shows as "abc^^string" but plain("abc") as
  // "abc".
  if (!datatype.empty()) literal.datatype = algebra::IriRef(iri::Iri::known(datatype));
  return TermPattern(std::move(literal));
}
inline TermPattern plain(std::string value) { return lit(std::move(value), ""); }
inline TermPattern integer(std::string value) { return lit(std::move(value), vocab::kXsdInteger); }
inline TermPattern decimal(std::string value) { return lit(std::move(value), vocab::kXsdDecimal); }
inline TermPattern dbl(std::string value) { return lit(std::move(value), vocab::kXsdDouble); }
inline TermPattern flt(std::string value) { return lit(std::move(value), vocab::kXsdFloat); }
inline TermPattern datetime(std::string value) { return lit(std::move(value), vocab::kXsdDateTime); }
// The datatype stays unset, since the tag and the optional direction mark the kind of literal:
// tagged("x", "ar", Rtl) shows as "x@ar--rtl".
inline TermPattern tagged(std::string value, std::string tag,
                          std::optional<algebra::BaseDirection> direction = std::nullopt) {
  algebra::PatternLiteral literal;
  literal.value = std::move(value);
  literal.lang = std::move(tag);
  literal.direction = direction;
  return TermPattern(std::move(literal));
}
inline TermPattern iri_term(std::string_view text) {
  return TermPattern(algebra::IriRef(iri::Iri::known(text)));
}
// Keeps the two parts unexpanded, so `is_full()` is false for the result and tests can check how
// functions treat a name that has not been resolved to an IRI.
inline TermPattern prefixed(std::string prefix, std::string local) {
  return TermPattern(algebra::IriRef(algebra::PrefixedName{std::move(prefix), std::move(local)}));
}
inline TermPattern bnode(std::string label) {
  return TermPattern(algebra::BlankNodeLabel{std::move(label)});
}

inline Expression leaf(TermPattern t) { return Expression(algebra::Leaf{std::move(t)}); }
inline Expression var(std::string name) {
  return leaf(TermPattern(algebra::PatternVariable{std::move(name)}));
}
inline Expression bin(algebra::BinaryOperator op, Expression a, Expression b) {
  return Expression(algebra::Binary{op, std::move(a), std::move(b)});
}
inline Expression un(algebra::UnaryOperator op, Expression a) {
  return Expression(algebra::Unary{op, std::move(a)});
}
inline Expression call(algebra::BuiltinFunction f, std::vector<Expression> args) {
  return Expression(algebra::FunctionCall{f, std::move(args)});
}

// The lexical form and datatype of a result, for compact expectations: "7^^integer",
// "abc@en", "abc" (no datatype), "<iri>", "_:label", "(none)".
inline std::string show(const std::optional<TermPattern>& t) {
  // An empty optional means the call gave no value. That differs from "", which is a literal with
  // empty text and no datatype.
  if (!t) return "(none)";
  if (const auto* literal = std::get_if<algebra::PatternLiteral>(&*t)) {
    std::string out = literal->value;
    // Tag, direction and datatype are appended independently and in this order, so a result that
    // carried both a tag and a datatype would show both and miss its expectation.
    if (literal->lang) out += "@" + *literal->lang;
    if (literal->direction) out += literal->direction == algebra::BaseDirection::Ltr ? "--ltr" : "--rtl";
    if (literal->datatype) {
      if (literal->datatype->is_full()) {
        std::string_view dt = literal->datatype->full().text();
        // Cuts just the XSD namespace, so xsd:integer becomes "integer" while a datatype from
        // another namespace keeps its full IRI in the expectation.
        if (dt.starts_with(vocab::kXsd)) dt.remove_prefix(vocab::kXsd.size());
        out += "^^" + std::string(dt);
      } else {
        out += "^^prefixed";
      }
    }
    return out;
  }
  if (const auto* iri = std::get_if<algebra::IriRef>(&*t)) {
    return iri->is_full() ? "<" + std::string(iri->full().text()) + ">" : "prefixed";
  }
  if (const auto* b = std::get_if<algebra::BlankNodeLabel>(&*t)) return "_:" + b->label;
  // The keyword form is an alternative of its own and not an IriRef, so it shows without angle
  // brackets.
  if (std::holds_alternative<algebra::RdfType>(*t)) return "a";
  if (std::holds_alternative<algebra::TripleTerm>(*t)) return "triple";
  return "other";
}

}  // namespace zinq::executor::testing
