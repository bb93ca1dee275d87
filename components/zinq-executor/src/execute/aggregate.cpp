// The aggregates of GROUP BY.
#include <algorithm>
#include <cmath>
#include <limits>

#include <zinq/algebra/plan_text.hpp>
#include <zinq/executor/operators.hpp>
#include <zinq/executor/values.hpp>

namespace zinq::executor {

namespace {

// An optional sign and ASCII digits only, within the i64 range.
std::optional<std::int64_t> integer_form(const algebra::TermPattern& value) {
  const auto* literal = as_literal(value);
  if (literal == nullptr) return std::nullopt;
  // Only the text is read, not the datatype, so a plain string "5" counts as an integer as well.
  return read_integer(literal->value);
}

std::optional<double> float_form(const algebra::TermPattern& value) {
  const auto* literal = as_literal(value);
  if (literal == nullptr) return std::nullopt;
  return read_float(literal->value);
}

std::string concat_text(const algebra::TermPattern& value) {
  if (const auto* literal = as_literal(value)) return literal->value;
  if (const auto* iri = std::get_if<algebra::IriRef>(&value)) {
    if (iri->is_full()) return "<" + std::string(iri->full().text()) + ">";
    // std::get throws if the name is of another kind, so the full form has to be handled first.
    const auto& prefixed = std::get<algebra::PrefixedName>(*iri);
    return prefixed.prefix + ":" + prefixed.local;
  }
  if (std::holds_alternative<algebra::TermList>(value)) return algebra::render_term(value);
  return diagnostic_text(value);
}

// Tries three comparisons in turn: all values as integers, all as floats, then the general term
// order. One value that does not parse moves the whole set on, so 10, 9 and "x" are compared as
// terms, not as numbers.
std::optional<algebra::TermPattern> min_or_max(const std::vector<algebra::TermPattern>& values,
                                               bool want_max) {
  if (values.empty()) return std::nullopt;
  bool all_integers = true;
  std::int64_t best_integer = 0;
  for (std::size_t i = 0; i < values.size() && all_integers; ++i) {
    const auto n = integer_form(values[i]);
    if (!n) {
      all_integers = false;
    } else if (i == 0 || (want_max ? *n > best_integer : *n < best_integer)) {
      best_integer = *n;
    }
  }
  // The numeric results are new literals, not one of the inputs: the maximum of "007" and "3"
  // comes out as the integer 7.
  if (all_integers) return integer_literal(best_integer);
  bool all_floats = true;
  std::optional<double> best;
  for (const auto& value : values) {
    const auto x = float_form(value);
    if (!x) {
      all_floats = false;
      break;
    }
    // Comparisons with NaN are false, so a NaN taken as the first best would never be replaced.
    // With NaN skipped, `best` stays empty only when every value is NaN, and then NaN is the
    // result.
    if (std::isnan(*x)) continue;
    if (!best || (want_max ? *x > *best : *x < *best)) best = *x;
  }
  if (all_floats) {
    return decimal_literal_from_f64(best ? *best : std::numeric_limits<double>::quiet_NaN());
  }
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto c = compare_values_for_order(values[i], values[chosen]);
    // Among values that compare equal, max takes the last and min keeps the first.
    if (want_max ? c != std::strong_ordering::less : c == std::strong_ordering::less) chosen = i;
  }
  return values[chosen];
}

}  // namespace

std::optional<algebra::TermPattern> compute_aggregate(const algebra::Aggregate& aggregate,
                                                      std::span<const Solution> members,
                                                      const EvalContext& context) {
  using Kind = algebra::AggregateKind;
  if (aggregate.kind == Kind::Custom) return std::nullopt;
  if (!aggregate.argument.has_value()) {
    if (aggregate.kind == Kind::Count) {
      return integer_literal(static_cast<std::int64_t>(members.size()));
    }
    return std::nullopt;
  }
  std::vector<algebra::TermPattern> values;
  values.reserve(members.size());
  for (const auto& member : members) {
    auto value = evaluate_expression(*aggregate.argument, member, context);
    // A member whose expression fails is left out rather than failing the group: with three
    // members and one failure, Count gives 2.
    if (!value) continue;
    // Keeps the first of equal values in member order, which Sample and GroupConcat then see. The
    // search is linear, so the cost grows with the square of the distinct values.
    if (aggregate.distinct &&
        std::find(values.begin(), values.end(), *value) != values.end()) {
      continue;
    }
    values.push_back(std::move(*value));
  }
  switch (aggregate.kind) {
    case Kind::Count:
      return integer_literal(static_cast<std::int64_t>(values.size()));
    case Kind::Sum:
    case Kind::Avg: {
      double sum = 0;
      std::size_t count = 0;
      for (const auto& value : values) {
        // Values that are not numbers are passed over and not counted: for 1, "x" and 3, Sum gives
        // 4 and Avg gives 4 / 2 = 2.
        if (const auto x = float_form(value)) {
          sum += *x;
          ++count;
        }
      }
      if (aggregate.kind == Kind::Sum) return decimal_literal_from_f64(sum);
      // Keeps the division below from 0 / 0 when no value was numeric.
      if (count == 0) return integer_literal(0);
      return decimal_literal_from_f64(sum / static_cast<double>(count));
    }
    case Kind::Min:
      return min_or_max(values, false);
    case Kind::Max:
      return min_or_max(values, true);
    case Kind::Sample:
      if (values.empty()) return std::nullopt;
      return std::move(values.front());
    case Kind::GroupConcat: {
      // Only an absent separator becomes a space; one given as empty joins the values with nothing
      // between them.
      const std::string separator = aggregate.separator ? *aggregate.separator : " ";
      std::string text;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += separator;
        text += concat_text(values[i]);
      }
      algebra::PatternLiteral literal;
      literal.value = std::move(text);
      // A group without values gives an empty string here, where Min, Max and Sample give no
      // value.
      return algebra::TermPattern(std::move(literal));
    }
    // Already answered at the top; listed so that the switch names this kind too.
    case Kind::Custom:
      break;
  }
  return std::nullopt;
}

}  // namespace zinq::executor
