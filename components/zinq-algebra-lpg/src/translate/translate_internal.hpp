// What the files of the property-graph translation share beyond the public header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <zinq/algebra/algebra.hpp>
#include <zinq/algebra_lpg/lpg_query.hpp>
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/tokenizer/parse_error.hpp>

namespace zinq::algebra_lpg {

// The term a property-map value or an expression constant stands for: integers, doubles and
// booleans typed as stored literals are, strings as plain literals (a text that happens to parse
// as an IRI is still a text); nullopt for anything that is not a constant.
[[nodiscard]] std::optional<algebra::TermPattern> constant_term(const LpgExpr& value);

// A refusal of something the translation does not take: UnexpectedToken at the start of the
// statement (the model keeps no positions the translation reads).
[[nodiscard]] tokenizer::ParseError lpg_refusal(std::string found, std::string expected);

// True for COUNT, SUM, AVG, MIN and MAX, whatever the letter case.
[[nodiscard]] bool is_aggregate_name(std::string_view name);

}  // namespace zinq::algebra_lpg
