// Sets of SPARQL token kinds that the productions dispatch on.
#pragma once

#include <cstdint>
#include <optional>

#include <zinq/tokenizer/sparql_token_set.hpp>

namespace zinq::parse_sparql::detail {

using Tk = tokenizer::SparqlTokenKind;

// The 52 built-in function keywords, STR to REPLACE.
[[nodiscard]] constexpr bool is_builtin(Tk kind) { return kind >= Tk::Str && kind <= Tk::Replace; }

// COUNT, SUM, MIN, MAX, AVG, SAMPLE, GROUP_CONCAT.
[[nodiscard]] constexpr bool is_aggregate(Tk kind) {
  return kind >= Tk::Count && kind <= Tk::GroupConcat;
}

// The quoted forms a branch name, a pragma or a DELTA bound may take: one quote, not three.
[[nodiscard]] constexpr bool is_short_string(Tk kind) {
  return kind == Tk::String1 || kind == Tk::String2;
}

[[nodiscard]] constexpr bool is_string(Tk kind) {
  return kind >= Tk::String1 && kind <= Tk::LongString2;
}

[[nodiscard]] constexpr bool is_iri_like(Tk kind) {
  return kind == Tk::IriRef || kind == Tk::PrefixedName || kind == Tk::PrefixNamespace;
}

// Tokens at which a group element of triples begins.
[[nodiscard]] constexpr bool is_triple_start(Tk kind) {
  return is_iri_like(kind) || kind == Tk::Variable || kind == Tk::BlankNode ||
         kind == Tk::OpLParen || kind == Tk::OpLBracket || kind == Tk::OpLtLt;
}

// Tokens at which a verb (a variable or a property path) begins.
[[nodiscard]] constexpr bool is_verb_start(Tk kind) {
  return is_iri_like(kind) || kind == Tk::Variable || kind == Tk::A || kind == Tk::OpBang ||
         kind == Tk::OpLParen || kind == Tk::OpCaret;
}

[[nodiscard]] constexpr bool is_path_modifier(Tk kind) {
  return kind == Tk::OpQuestion || kind == Tk::OpStar || kind == Tk::OpPlus;
}

// The left binding power of a binary operator; its right operand binds one higher, so every
// operator associates to the left. Equality binds more loosely than the orderings.
[[nodiscard]] constexpr std::optional<std::uint8_t> binding_power(Tk kind) {
  switch (kind) {
    case Tk::OpOr:
      return 1;
    case Tk::OpAnd:
      return 3;
    case Tk::OpEq:
    case Tk::OpNotEq:
      return 5;
    case Tk::OpLt:
    case Tk::OpGt:
    case Tk::OpLtEq:
    case Tk::OpGtEq:
      return 7;
    case Tk::OpPlus:
    case Tk::OpMinus:
      return 9;
    case Tk::OpStar:
    case Tk::OpSlash:
      return 11;
    default:
      return std::nullopt;
  }
}

// IN and NOT IN bind like the orderings and are followed by a list, not an operand.
inline constexpr std::uint8_t kInBindingPower = 7;

}  // namespace zinq::parse_sparql::detail
