// Model expressions to algebra expressions. Only what the executor evaluates is translated:
// comparisons, arithmetic, boolean logic, string tests, IS [NOT] NULL, IN over a written list,
// EXISTS, id(), type() and the five aggregates; anything else is refused with an error rather
// than answered as an unbound value.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <zinq/algebra_lpg/keyword_text.hpp>

#include "translate/translate_internal.hpp"

namespace zinq::algebra_lpg {

namespace alg = zinq::algebra;
using tokenizer::ParseError;

// Each refusal carries the same fixed position, the start of the text, so only the found and
// expected texts tell the user which construct was meant.
ParseError lpg_refusal(std::string found, std::string expected) {
  return tokenizer::UnexpectedToken{tokenizer::SourcePosition{1, 1, 0}, std::move(found),
                                    std::move(expected)};
}

// Must name the same functions as the chain in function_call. That chain ends in Max without a
// test, so a name added only here would be translated as MAX.
bool is_aggregate_name(std::string_view name) {
  return keyword_is(name, "COUNT") || keyword_is(name, "SUM") || keyword_is(name, "AVG") ||
         keyword_is(name, "MIN") || keyword_is(name, "MAX");
}

namespace {

using ExprResult = std::expected<alg::Expression, ParseError>;

alg::Expression leaf(alg::TermPattern term) { return alg::Leaf{std::move(term)}; }
alg::Expression variable_leaf(std::string name) { return leaf(alg::variable_term(std::move(name))); }

// Sets the value alone and leaves the other fields of the literal at their defaults.
alg::TermPattern plain_literal(std::string value) {
  alg::PatternLiteral literal;
  literal.value = std::move(value);
  return literal;
}

// Tests the source expression, not the translated one: once translated, id(n) is the same as n and
// could no longer be told apart.
bool is_id_call(const LpgExpr& e) {
  const auto* call = std::get_if<LpgExpr::FunctionCall>(&e.value);
  return call && call->args.size() == 1 && ascii_iequals(call->name, "id");
}

// Beside id(v), a string that is an absolute IRI names a node; everywhere else it is a text.
std::optional<alg::Expression> node_iri_constant(const LpgExpr& e) {
  // nullopt is no error here. It sends the caller back to the ordinary translation, where the same
  // string becomes a text.
  const auto* text = std::get_if<LpgExpr::String>(&e.value);
  if (!text) return std::nullopt;
  auto parsed = iri::Iri::parse(text->value);
  if (!parsed) return std::nullopt;
  return leaf(alg::IriRef(std::move(*parsed)));
}

// A visitor with one overload for each kind of expression, recursing through operator()(const
// LpgExpr&). Each step returns either an algebra expression or the first error, which is handed up
// unchanged. All steps share one context by reference, for substitutions, known relationship
// types, the vocabulary and the hidden-name counter.
class ExpressionTranslator {
 public:
  explicit ExpressionTranslator(LpgTranslationContext& context) : context_(context) {}

  ExprResult operator()(const LpgExpr& e) { return std::visit(*this, e.value); }

  ExprResult operator()(const LpgExpr::Variable& v) {
    // A substitution replaces the variable by a copy of a whole expression, so the result of
    // translating a variable need not be a variable.
    if (const auto found = context_.substitutions.find(v.name);
        found != context_.substitutions.end()) {
      return found->second;
    }
    return variable_leaf(v.name);
  }
  ExprResult operator()(const LpgExpr::Property& p) {
    // A property is read as a variable with a joined name, n.age as n_age. Whatever binds the
    // property must build the name the same way, or the expression sees an unbound variable.
    return variable_leaf(p.variable + "_" + p.key);
  }
  ExprResult operator()(const LpgExpr::String& s) { return leaf(plain_literal(s.value)); }
  ExprResult operator()(const LpgExpr::Integer& i) { return constant(LpgExpr(i)); }
  ExprResult operator()(const LpgExpr::Float& f) { return constant(LpgExpr(f)); }
  ExprResult operator()(const LpgExpr::Boolean& b) { return constant(LpgExpr(b)); }
  // There is no null constant, so null is a reference to the variable _null, which has to stay
  // unbound in every row. type_name_expression depends on the same name.
  ExprResult operator()(const LpgExpr::Null&) { return variable_leaf("_null"); }

  ExprResult operator()(const LpgExpr::Binary& b) {
    // Each side is translated in view of the other, because id(n) on one side changes what a
    // string on the other means: in id(n) = 'urn:x:1' the string becomes an IRI, in n.key =
    // 'urn:x:1' it stays a text. The left side goes first, so its error is the one reported when
    // both fail.
    ExprResult left = operand_beside(*b.left, *b.right);
    if (!left) return left;
    ExprResult right = operand_beside(*b.right, *b.left);
    if (!right) return right;
    // This helper and the next one move out of left and right, so only one of them may run, and
    // only once; each case of the switch returns straight away.
    auto binary = [&](alg::BinaryOperator op) -> alg::Expression {
      return alg::Binary{op, std::move(*left), std::move(*right)};
    };
    // The string tests are function calls in the algebra. The argument order carries the meaning:
    // a STARTS WITH b has to become StrStarts(a, b).
    auto builtin = [&](alg::BuiltinFunction f) -> alg::Expression {
      alg::FunctionCall call{f, {}};
      call.arguments.push_back(std::move(*left));
      call.arguments.push_back(std::move(*right));
      return call;
    };
    switch (b.op) {
      case LpgBinaryOp::Eq: return binary(alg::BinaryOperator::Equal);
      case LpgBinaryOp::Neq: return binary(alg::BinaryOperator::NotEqual);
      case LpgBinaryOp::Lt: return binary(alg::BinaryOperator::Less);
      case LpgBinaryOp::Gt: return binary(alg::BinaryOperator::Greater);
      case LpgBinaryOp::Lte: return binary(alg::BinaryOperator::LessOrEqual);
      case LpgBinaryOp::Gte: return binary(alg::BinaryOperator::GreaterOrEqual);
      case LpgBinaryOp::And: return binary(alg::BinaryOperator::And);
      case LpgBinaryOp::Or: return binary(alg::BinaryOperator::Or);
      case LpgBinaryOp::Xor: return binary(alg::BinaryOperator::Xor);
      case LpgBinaryOp::Add: return binary(alg::BinaryOperator::Add);
      case LpgBinaryOp::Sub: return binary(alg::BinaryOperator::Subtract);
      case LpgBinaryOp::Mul: return binary(alg::BinaryOperator::Multiply);
      case LpgBinaryOp::Div: return binary(alg::BinaryOperator::Divide);
      case LpgBinaryOp::Mod: return binary(alg::BinaryOperator::Remainder);
      case LpgBinaryOp::StartsWith: return builtin(alg::BuiltinFunction::StrStarts);
      case LpgBinaryOp::EndsWith: return builtin(alg::BuiltinFunction::StrEnds);
      case LpgBinaryOp::Contains: return builtin(alg::BuiltinFunction::Contains);
    }
    return binary(alg::BinaryOperator::Equal);
  }

  ExprResult operator()(const LpgExpr::Unary& u) {
    ExprResult operand = (*this)(*u.operand);
    if (!operand) return operand;
    const alg::UnaryOperator op = u.op == LpgUnaryOp::Not   ? alg::UnaryOperator::Not
                                  : u.op == LpgUnaryOp::Neg ? alg::UnaryOperator::Minus
                                                            : alg::UnaryOperator::Plus;
    return alg::Unary{op, std::move(*operand)};
  }

  ExprResult operator()(const LpgExpr::FunctionCall& call) { return function_call(call); }

  ExprResult operator()(const LpgExpr::IsNull& n) { return null_test(*n.operand, true); }
  ExprResult operator()(const LpgExpr::IsNotNull& n) { return null_test(*n.operand, false); }

  ExprResult operator()(const LpgExpr::In& in) {
    ExprResult operand = (*this)(*in.operand);
    if (!operand) return operand;
    alg::In result{std::move(*operand), {}};
    for (const auto& item : in.list) {
      // Each item is read beside the operand, so id(n) IN ['urn:x:1'] compares IRIs just as the =
      // operator does. The first item that cannot be translated fails the whole test.
      ExprResult translated = operand_beside(item, *in.operand);
      if (!translated) return translated;
      result.list.push_back(std::move(*translated));
    }
    return result;
  }

  // IN walks its own list without coming here, so this refuses a list anywhere else, including one
  // nested as an item: x IN [[1]].
  ExprResult operator()(const LpgExpr::List&) {
    return std::unexpected(lpg_refusal("list", "expression (a list is only taken after IN)"));
  }

  // count(*) avoids this refusal only when its star arrives as a variable named "*" or its
  // argument list is empty; function_call does not translate an argument in those cases.
  ExprResult operator()(const LpgExpr::Star&) {
    return std::unexpected(lpg_refusal("*", "expression (star handled at statement level)"));
  }

  ExprResult operator()(const LpgExpr::Exists& exists) {
    // The body starts with the vocabulary alone. Outer substitutions and known relationship types
    // are not passed in, so an outer variable is translated inside as a plain variable.
    LpgTranslationContext inner(*context_.vocabulary);
    // The body's hidden names continue the outer count, so that none of them is taken for a
    // variable of the row the body is tested against.
    inner.next_hidden = context_.next_hidden;
    auto pattern = translate_match_patterns(*exists.pattern, inner);
    // Copied back before the error check and on both paths. If the outer count was 3 and the body
    // took two names, the outer query goes on at 5 and does not hand out 3 and 4 again.
    context_.next_hidden = inner.next_hidden;
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    return alg::Exists{std::move(*pattern), exists.negated};
  }

 private:
  // The result of constant_term is dereferenced unchecked, so this may only be given kinds that
  // have a constant; the callers pass integers, floats and booleans.
  ExprResult constant(const LpgExpr& e) { return leaf(*constant_term(e)); }

  // The IRI reading applies only when the other side is itself a call of id(); an id() deeper
  // inside it, as in an addition, does not count. A string that does not parse as an IRI falls
  // through to the text reading.
  ExprResult operand_beside(const LpgExpr& operand, const LpgExpr& other) {
    if (is_id_call(other)) {
      if (auto node = node_iri_constant(operand)) return std::move(*node);
    }
    return (*this)(operand);
  }

  // IS NULL of a variable is !BOUND; of anything else, whether the value can be computed.
  ExprResult null_test(const LpgExpr& operand, bool is_null) {
    ExprResult translated = (*this)(operand);
    if (!translated) return translated;
    alg::Expression present;
    // Looks at the translated form, so more than bare variables take the BOUND path: n.age has
    // become n_age, id(n) has become n, and null has become _null. A variable substituted by a
    // computed expression takes the other path.
    const auto* l = std::get_if<alg::Leaf>(&*translated);
    const auto* var = l ? std::get_if<alg::PatternVariable>(&l->term) : nullptr;
    if (var) {
      present = alg::Bound{var->name};
    } else {
      // sameTerm(x, x) is true whenever x has a value and fails when x fails; Coalesce then passes
      // over the failure and yields false. So if a / b cannot be computed, "present" is false and
      // IS NULL is true.
      alg::FunctionCall same{alg::BuiltinFunction::SameTerm, {}};
      // The copy has to come before the move in the next line, which empties translated.
      same.arguments.push_back(*translated);
      same.arguments.push_back(std::move(*translated));
      alg::Coalesce coalesce;
      coalesce.arguments.emplace_back(std::move(same));
      coalesce.arguments.push_back(constant(LpgExpr(LpgExpr::Boolean{false, {}})).value());
      present = std::move(coalesce);
    }
    if (!is_null) return present;
    return alg::Unary{alg::UnaryOperator::Not, std::move(present)};
  }

  ExprResult function_call(const LpgExpr::FunctionCall& call) {
    const std::string& name = call.name;
    // Null unless the call has exactly one argument and that argument is a bare variable; type()
    // and the star test below both rely on it.
    const auto* only_variable =
        call.args.size() == 1 ? std::get_if<LpgExpr::Variable>(&call.args.front().value) : nullptr;
    // Caught by name ahead of the rest, so the user gets the hint about n:Label and not the
    // general "unknown function" message.
    if (ascii_iequals(name, "labels")) {
      return std::unexpected(lpg_refusal(
          "labels()", "expression (a node's labels are not read back; test one with n:Label)"));
    }
    // Tries the cheapest answer first: a type already known for the variable is a constant, a
    // substituted variable has its term mapped back to a name, and only then is a custom function
    // left to work it out for each row. type() of anything but a single variable ends in the
    // "unknown function" refusal.
    if (ascii_iequals(name, "type") && only_variable) {
      if (const auto found = context_.type_by_variable.find(only_variable->name);
          found != context_.type_by_variable.end()) {
        return leaf(plain_literal(found->second));
      }
      if (const auto found = context_.substitutions.find(only_variable->name);
          found != context_.substitutions.end()) {
        return type_name_expression(found->second);
      }
      auto type_iri = fallback_name_iri("type");
      if (!type_iri) return std::unexpected(std::move(type_iri.error()));
      alg::CustomFunction custom{std::move(*type_iri), {}};
      custom.arguments.push_back(variable_leaf(only_variable->name));
      return custom;
    }
    // A node's id is the node term itself, so the call disappears. Its effect on a string beside
    // it is handled by operand_beside, which sees the source expression.
    if (ascii_iequals(name, "id") && call.args.size() == 1) return (*this)(call.args.front());
    if (is_aggregate_name(name)) {
      alg::Aggregate aggregate;
      aggregate.kind = keyword_is(name, "COUNT") ? alg::AggregateKind::Count
                       : keyword_is(name, "SUM") ? alg::AggregateKind::Sum
                       : keyword_is(name, "AVG") ? alg::AggregateKind::Avg
                       : keyword_is(name, "MIN") ? alg::AggregateKind::Min
                                                 : alg::AggregateKind::Max;
      aggregate.distinct = call.distinct;
      // The argument stays unset for count(*), whose star is a variable named "*", and for an
      // empty argument list. Otherwise the star would be translated as a variable of that name.
      if (call.args.size() == 1 && !(only_variable && only_variable->name == "*")) {
        ExprResult argument = (*this)(call.args.front());
        if (!argument) return argument;
        aggregate.argument = std::move(*argument);
      }
      return aggregate;
    }
    return std::unexpected(
        lpg_refusal("unknown function: " + name, "count, sum, avg, min, max, id or type"));
  }

  // The name of the relationship type a predicate term stands for: the vocabulary's entries in
  // byte order of their names, then the name after "urn:zinq:".
  ExprResult type_name_expression(const alg::Expression& term) {
    // Holds pointers into the vocabulary, which is not changed while this runs; the IRIs are
    // copied only when the comparisons are built.
    std::vector<std::pair<std::string, const iri::Iri*>> entries;
    for (const auto& [type_name, type_iri] : context_.vocabulary->relationship_types) {
      entries.emplace_back(type_name, &type_iri);
    }
    // The sort makes the result independent of the order in which the vocabulary iterates, and it
    // settles ties: if two names share one IRI, the smaller name is tested first and wins.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    alg::Coalesce coalesce;
    for (const auto& [type_name, type_iri] : entries) {
      // With types KNOWS and LIKES the result is Coalesce(If(t = KNOWS's IRI, "KNOWS", _null),
      // If(t = LIKES's IRI, "LIKES", _null), type(t)). An entry that does not match yields the
      // unbound _null, which Coalesce skips to reach the next one.
      alg::Expression condition =
          alg::Binary{alg::BinaryOperator::Equal, term, leaf(alg::IriRef(*type_iri))};
      coalesce.arguments.emplace_back(
          alg::If{std::move(condition), leaf(plain_literal(type_name)), variable_leaf("_null")});
    }
    auto type_iri = fallback_name_iri("type");
    if (!type_iri) return std::unexpected(std::move(type_iri.error()));
    alg::CustomFunction fallback{std::move(*type_iri), {}};
    fallback.arguments.push_back(term);
    // Has to be the last argument: placed earlier, it would answer before the vocabulary's names
    // were tried.
    coalesce.arguments.emplace_back(std::move(fallback));
    return coalesce;
  }

  // A reference, so the hidden-name count advanced by an EXISTS is still there for the caller
  // after this short-lived translator is gone.
  LpgTranslationContext& context_;
};

// Compares position by position, so the same items in another order are not equal.
bool lists_equal(const std::vector<LpgExpr>& a, const std::vector<LpgExpr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!expressions_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<alg::Expression, ParseError> translate_expression(const LpgExpr& expression,
                                                                LpgTranslationContext& context) {
  return ExpressionTranslator(context)(expression);
}

// Compares structure and ignores spans, so the same expression written in two places is equal.
// Nothing is evaluated or reordered: a + b differs from b + a.
bool expressions_equal(const LpgExpr& a, const LpgExpr& b) {
  // Different kinds are never equal, so the integer 1 and the float 1.0 differ. The test also
  // guarantees that the std::get below finds the same alternative in b.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, LpgExpr::Variable>) {
          return x.name == y.name;
        } else if constexpr (std::is_same_v<T, LpgExpr::Property>) {
          return x.variable == y.variable && x.key == y.key;
        } else if constexpr (std::is_same_v<T, LpgExpr::String>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, LpgExpr::Integer> ||
                             std::is_same_v<T, LpgExpr::Boolean>) {
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, LpgExpr::Float>) {
          // Floats are compared as written, so 1.0 and 1.00 count as different.
          return x.text == y.text;
        } else if constexpr (std::is_same_v<T, LpgExpr::Null> || std::is_same_v<T, LpgExpr::Star>) {
          return true;
        } else if constexpr (std::is_same_v<T, LpgExpr::Binary>) {
          return x.op == y.op && expressions_equal(*x.left, *y.left) &&
                 expressions_equal(*x.right, *y.right);
        } else if constexpr (std::is_same_v<T, LpgExpr::Unary>) {
          return x.op == y.op && expressions_equal(*x.operand, *y.operand);
        } else if constexpr (std::is_same_v<T, LpgExpr::FunctionCall>) {
          // Function names are compared without regard to ASCII case, so COUNT(n) equals count(n),
          // but DISTINCT has to agree. Equal sizes are checked first because the loop indexes both
          // names.
          if (x.name.size() != y.name.size() || x.distinct != y.distinct) return false;
          for (std::size_t i = 0; i < x.name.size(); ++i) {
            const auto fold = [](char c) {
              return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            };
            if (fold(x.name[i]) != fold(y.name[i])) return false;
          }
          return lists_equal(x.args, y.args);
        } else if constexpr (std::is_same_v<T, LpgExpr::IsNull> ||
                             std::is_same_v<T, LpgExpr::IsNotNull>) {
          return expressions_equal(*x.operand, *y.operand);
        } else if constexpr (std::is_same_v<T, LpgExpr::In>) {
          return expressions_equal(*x.operand, *y.operand) && lists_equal(x.list, y.list);
        } else {
          // These two kinds are unequal even to themselves, and so is any expression that contains
          // one. A caller must read false as "not known to be equal".
          return false;  // List, Exists
        }
      },
      a.value);
}

}  // namespace zinq::algebra_lpg
