/*
 * Computes the value or the truth of an algebra expression under one solution; an empty optional
 * stands for an expression error or an unbound variable. The entry points at the end build a
 * short-lived evaluator that walks the tree recursively. The walk has two tracks, one giving terms
 * and one giving truth values for conditions, and both handle the comparison operators, so a
 * change to one of these must be made in both places. Nothing is kept from one evaluation to the
 * next.
 */
#include <zinq/executor/expression.hpp>

#include <cmath>
#include <limits>

#include <zinq/executor/builtin.hpp>

namespace zinq::executor {
namespace {

using algebra::BinaryOperator;
using algebra::Expression;
using algebra::UnaryOperator;
using Result = std::optional<TermPattern>;

// An operand's value: borrowed from the solution or the expression when it is a variable or a
// constant, owned when it was computed. Operators only read their operands, so borrowing saves
// a deep copy per operand.
struct Val {
  // When set, ref wins over owned and points into the solution or the expression tree, so a Val
  // must not outlive either. A failed lookup leaves both members empty, which tests false and
  // reads as an error.
  const TermPattern* ref = nullptr;
  std::optional<TermPattern> owned;
  explicit operator bool() const { return ref != nullptr || owned.has_value(); }
  const TermPattern& operator*() const { return ref ? *ref : *owned; }
};

// Evaluates one tree for one solution. It holds references only, so the solution and the context
// must outlive it.
struct Evaluator {
  const Solution& solution;
  const EvalContext& context;

  Result eval(const Expression& e) const {
    return std::visit([this](const auto& node) { return (*this)(node); },
                      static_cast<const Expression::variant&>(e));
  }

  // A variable or constant leaf is returned by address and anything else is evaluated into an
  // owned value. An unbound variable gives a null ref, so callers treat it the same as a computed
  // error.
  Val eval_val(const Expression& e) const {
    if (const auto* leaf = std::get_if<algebra::Leaf>(&e)) {
      if (const auto* variable = std::get_if<algebra::PatternVariable>(&leaf->term)) {
        return Val{solution.find(variable->name), std::nullopt};
      }
      return Val{&leaf->term, std::nullopt};
    }
    return Val{nullptr, eval(e)};
  }

  // The truth of an expression, the same as the effective boolean value of its result, without
  // building the boolean literal where the operator decides a truth value itself.
  std::optional<bool> truth(const Expression& e) const {
    if (const auto* node = std::get_if<algebra::Binary>(&e)) {
      switch (node->op) {
        case BinaryOperator::Or:
        case BinaryOperator::And:
          return logical_truth(*node);
        case BinaryOperator::Equal:
        case BinaryOperator::NotEqual:
        case BinaryOperator::Less:
        case BinaryOperator::Greater:
        case BinaryOperator::LessOrEqual:
        case BinaryOperator::GreaterOrEqual: {
          const Val left = eval_val(*node->left);
          if (!left) return std::nullopt;
          const Val right = eval_val(*node->right);
          if (!right) return std::nullopt;
          if (node->op == BinaryOperator::Equal) return values_equal(*left, *right);
          if (node->op == BinaryOperator::NotEqual) return !values_equal(*left, *right);
          return compare(node->op, *left, *right);
        }
        // Arithmetic goes on to the general path below, where its result term is reduced to an
        // effective boolean value: 2 - 2 gives the integer literal 0, which counts as false.
        default:
          break;
      }
    } else if (const auto* unary = std::get_if<algebra::Unary>(&e)) {
      if (unary->op == UnaryOperator::Not) {
        const auto inner = truth(*unary->operand);
        if (!inner) return std::nullopt;
        return !*inner;
      }
    }
    const Val value = eval_val(e);
    if (!value) return std::nullopt;
    return effective_boolean_value(*value);
  }

  Result operator()(const algebra::Leaf& leaf) const {
    if (const auto* variable = std::get_if<algebra::PatternVariable>(&leaf.term)) {
      if (const auto* bound = solution.find(variable->name)) return *bound;
      return std::nullopt;
    }
    return leaf.term;
  }

  // Or and And leave before any operand is evaluated, since they must survive an error on one
  // side. The other operators fail as soon as an operand has no value.
  Result operator()(const algebra::Binary& node) const {
    switch (node.op) {
      case BinaryOperator::Or:
      case BinaryOperator::And:
        return logical(node);
      default:
        break;
    }
    const Val left = eval_val(*node.left);
    if (!left) return std::nullopt;
    const Val right = eval_val(*node.right);
    if (!right) return std::nullopt;
    switch (node.op) {
      case BinaryOperator::Xor:
        return boolean_literal(effective_boolean_value(*left) != effective_boolean_value(*right));
      case BinaryOperator::Equal:
        return boolean_literal(values_equal(*left, *right));
      case BinaryOperator::NotEqual:
        return boolean_literal(!values_equal(*left, *right));
      case BinaryOperator::Less:
      case BinaryOperator::Greater:
      case BinaryOperator::LessOrEqual:
      case BinaryOperator::GreaterOrEqual: {
        const auto order = compare(node.op, *left, *right);
        if (!order) return std::nullopt;
        return boolean_literal(*order);
      }
      default:
        return arithmetic(node.op, *left, *right);
    }
  }

  // "||" and "&&" tolerate an error on one side when the other side decides the result: true
  // || error is true, false && error is false; otherwise an error stays an error.
  Result logical(const algebra::Binary& node) const {
    const auto value = logical_truth(node);
    if (!value) return std::nullopt;
    return boolean_literal(*value);
  }

  std::optional<bool> logical_truth(const algebra::Binary& node) const {
    // is_or is also the value that decides the result alone. For && it is false: a left of false
    // returns at once, while a left in error still has the right evaluated, since a false there
    // decides. With no deciding side, an error on either side is an error, and otherwise the
    // result is the opposite value, here true.
    const bool is_or = node.op == BinaryOperator::Or;
    const std::optional<bool> a = truth(*node.left);
    if (a && *a == is_or) return is_or;
    const std::optional<bool> b = truth(*node.right);
    if (b && *b == is_or) return is_or;
    if (!a || !b) return std::nullopt;
    return !is_or;
  }

  // Orders two numbers by value or two string-like literals by bytes; a mixed pair or another kind
  // of term is an error and not false. Only the four ordering operators may be passed, because the
  // default branches answer as GreaterOrEqual.
  static std::optional<bool> compare(BinaryOperator op, const TermPattern& a,
                                     const TermPattern& b) {
    int order = 0;
    const auto na = is_numeric_datatype(a);
    const auto nb = is_numeric_datatype(b);
    if (na && nb) {
      const double x = *na;
      const double y = *nb;
      // The operators are applied to the doubles directly and not through a three-way order, so a
      // NaN operand makes all four comparisons false.
      switch (op) {
        case BinaryOperator::Less: return x < y;
        case BinaryOperator::Greater: return x > y;
        case BinaryOperator::LessOrEqual: return x <= y;
        default: return x >= y;
      }
    }
    const auto* la = as_literal(a);
    const auto* lb = as_literal(b);
    if (!la || !lb || !is_string_like(*la) || !is_string_like(*lb)) return std::nullopt;
    // std::string compares its chars as unsigned bytes.
    const int c = la->value.compare(lb->value);
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    switch (op) {
      case BinaryOperator::Less: return order < 0;
      case BinaryOperator::Greater: return order > 0;
      case BinaryOperator::LessOrEqual: return order <= 0;
      default: return order >= 0;
    }
  }

  // Tries double, float and decimal in that order, so integer with decimal gives decimal and
  // decimal with float gives float. Integer divided by integer is the exception and gives decimal,
  // so 1 / 2 is 0.5 and not 0.
  static std::string_view result_datatype(BinaryOperator op, const NumericValue& a,
                                          const NumericValue& b) {
    if (op == BinaryOperator::Divide && a.datatype == vocab::kXsdInteger &&
        b.datatype == vocab::kXsdInteger) {
      return vocab::kXsdDecimal;
    }
    for (const auto dt : {vocab::kXsdDouble, vocab::kXsdFloat, vocab::kXsdDecimal}) {
      if (a.datatype == dt || b.datatype == dt) return dt;
    }
    return vocab::kXsdInteger;
  }

  static Result arithmetic(BinaryOperator op, const TermPattern& left, const TermPattern& right) {
    const NumericValue a = literal_numeric_value(left);
    const NumericValue b = literal_numeric_value(right);
    if (a.kind == NumericKind::NotNumeric || b.kind == NumericKind::NotNumeric) return std::nullopt;
    if (a.kind == NumericKind::Integer && b.kind == NumericKind::Integer &&
        op != BinaryOperator::Divide) {
      std::int64_t r = 0;
      switch (op) {
        case BinaryOperator::Add:
          // The builtins report overflow instead of wrapping, so 9223372036854775807 + 1 is an
          // error and not a negative number.
          if (__builtin_add_overflow(a.integer, b.integer, &r)) return std::nullopt;
          break;
        case BinaryOperator::Subtract:
          if (__builtin_sub_overflow(a.integer, b.integer, &r)) return std::nullopt;
          break;
        case BinaryOperator::Multiply:
          if (__builtin_mul_overflow(a.integer, b.integer, &r)) return std::nullopt;
          break;
        case BinaryOperator::Remainder:
          if (b.integer == 0) return std::nullopt;
          // In C++ the smallest int64 % -1 is undefined, although the mathematical result is 0,
          // and it traps on common processors. It is made an error before the division runs.
          if (b.integer == -1 && a.integer == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
          }
          r = a.integer % b.integer;
          break;
        default:
          return std::nullopt;
      }
      return integer_literal(r);
    }
    // From here on both operands are read as doubles, so literal_numeric_value has to fill
    // floating for integers too: 1 + 0.5 and 1 / 2 come this way.
    const std::string_view datatype = result_datatype(op, a, b);
    double r = 0;
    switch (op) {
      case BinaryOperator::Add: r = a.floating + b.floating; break;
      case BinaryOperator::Subtract: r = a.floating - b.floating; break;
      case BinaryOperator::Multiply: r = a.floating * b.floating; break;
      case BinaryOperator::Divide:
        if (b.floating == 0) return std::nullopt;
        r = a.floating / b.floating;
        break;
      case BinaryOperator::Remainder:
        if (b.floating == 0) return std::nullopt;
        r = std::fmod(a.floating, b.floating);
        break;
      default:
        return std::nullopt;
    }
    return numeric_literal_from_f64(r, datatype);
  }

  Result operator()(const algebra::Unary& node) const {
    if (node.op == UnaryOperator::Not) {
      const auto value = truth(*node.operand);
      if (!value) return std::nullopt;
      return boolean_literal(!*value);
    }
    const Val operand = eval_val(*node.operand);
    if (!operand) return std::nullopt;
    const NumericValue v = literal_numeric_value(*operand);
    const bool minus = node.op == UnaryOperator::Minus;
    switch (v.kind) {
      case NumericKind::NotNumeric:
        return std::nullopt;
      case NumericKind::Integer:
        if (!minus) return integer_literal(v.integer);
        // The smallest int64 has no positive counterpart, so negating it would overflow.
        if (v.integer == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return integer_literal(-v.integer);
      case NumericKind::Floating:
        return numeric_literal_from_f64(minus ? -v.floating : v.floating, v.datatype);
    }
    return std::nullopt;
  }

  // Asks the solution itself instead of evaluating the variable, so an unbound variable gives
  // false and not an error.
  Result operator()(const algebra::Bound& node) const {
    return boolean_literal(solution.contains(node.variable));
  }

  Result operator()(const algebra::If& node) const {
    // A condition in error makes the whole IF an error, not its else branch.
    const auto condition = truth(*node.condition);
    if (!condition) return std::nullopt;
    return *condition ? eval(*node.then) : eval(*node.otherwise);
  }

  // Arguments are tried in order, and an error only moves on to the next one. With none left, or
  // none given, the result is an error.
  Result operator()(const algebra::Coalesce& node) const {
    for (const auto& argument : node.arguments) {
      if (Result value = eval(argument)) return value;
    }
    return std::nullopt;
  }

  // Membership is sameTerm, element by element; elements that fail are passed over.
  std::optional<bool> member(const Expression& operand, const std::vector<Expression>& list) const {
    // An operand without a value is an error for both IN and NOT IN. An empty list gives false, so
    // NOT IN over it is true.
    const Val value = eval_val(operand);
    if (!value) return std::nullopt;
    for (const auto& element : list) {
      const Val candidate = eval_val(element);
      if (candidate && term_eq(*value, *candidate)) return true;
    }
    return false;
  }

  Result operator()(const algebra::In& node) const {
    const auto found = member(*node.operand, node.list);
    if (!found) return std::nullopt;
    return boolean_literal(*found);
  }

  Result operator()(const algebra::NotIn& node) const {
    const auto found = member(*node.operand, node.list);
    if (!found) return std::nullopt;
    return boolean_literal(!*found);
  }

  Result operator()(const algebra::FunctionCall& node) const {
    return apply_builtin_function(node.function, node.arguments, solution, context);
  }

  // Functions named by IRI: the XSD constructors, and "urn:zinq:type", giving the name of a
  // system type IRI.
  Result operator()(const algebra::CustomFunction& node) const {
    if (is_xsd_constructor(node.iri.text())) {
      if (node.arguments.size() != 1) return std::nullopt;
      const Val value = eval_val(node.arguments.front());
      if (!value) return std::nullopt;
      return xsd_cast(node.iri.text(), *value);
    }
    if (node.iri.text() != "urn:zinq:type" || node.arguments.size() != 1) return std::nullopt;
    const Result value = eval(node.arguments.front());
    if (!value) return std::nullopt;
    const auto* iri = std::get_if<algebra::IriRef>(&*value);
    if (!iri || !iri->is_full()) return std::nullopt;
    const std::string_view text = iri->full().text();
    // The size test makes text[8] readable, and substr(9) then drops the prefix with its colon:
    // "urn:zinq:abc" gives the plain literal "abc".
    if (text.size() <= 8 || !text.starts_with("urn:zinq") || text[8] != ':') return std::nullopt;
    PatternLiteral literal;
    literal.value = std::string(text.substr(9));
    return TermPattern(std::move(literal));
  }

  // Aggregates are computed by the grouping operator and reach expressions as variables.
  Result operator()(const algebra::Aggregate&) const { return std::nullopt; }

  Result operator()(const algebra::Exists& node) const {
    // Without an exists evaluator in the context the test is an error and not false, and so is a
    // failure of the pattern itself. Comparing with negated serves both forms: a match under NOT
    // EXISTS is true != true, which is false.
    if (!context.exists) return std::nullopt;
    const auto found = context.exists->pattern_exists(node, solution);
    if (!found) return std::nullopt;
    return boolean_literal(*found != node.negated);
  }
};

}  // namespace

std::optional<TermPattern> evaluate_expression(const algebra::Expression& expression,
                                               const Solution& solution,
                                               const EvalContext& context) {
  return Evaluator{solution, context}.eval(expression);
}

bool filter_passes(const algebra::Expression& expression, const Solution& solution,
                   const EvalContext& context) {
  // An error counts as not passing, so the solution is dropped just as for a false condition.
  return Evaluator{solution, context}.truth(expression).value_or(false);
}

}  // namespace zinq::executor
