/*
 * Rewrites SPARQL algebra trees with rules that take an operator by value, look at its root and
 * hand it back unchanged when the shape does not fit. Filters are split at &&, moved to one side
 * of a join or folded away when constant; joins are flattened, reordered and merged into larger
 * pattern lists. Pattern ordering keeps a growing set of bound variables and asks the statistics
 * source for estimates against that set. A rule consumes its argument, so callers must go on with
 * the operator it returns.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <type_traits>

#include <zinq/algebra/rewrite_rules.hpp>

namespace zinq::algebra {

namespace {

constexpr std::string_view kXsdInteger = "http://www.w3.org/2001/XMLSchema#integer";
constexpr std::string_view kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";

// Gives a pointer into the expression, or null when it is not a leaf holding a literal. The
// pointer is good only while the expression stays in place.
const PatternLiteral* literal_of(const Expression& expression) {
  const auto* leaf = std::get_if<Leaf>(&expression);
  if (leaf == nullptr) return nullptr;
  return std::get_if<PatternLiteral>(&leaf->term);
}

// A datatype still written as a prefixed name does not match, since only a full IRI is compared
// with the text; such literals stay unfolded.
bool has_datatype(const PatternLiteral& literal, std::string_view datatype) {
  return literal.datatype && literal.datatype->is_full() && !literal.lang &&
         literal.datatype->full().text() == datatype;
}

// The datatype goes in as a full IRI, the form has_datatype accepts, so results fold further: in
// (1 + 2) * 3 the sum becomes the literal 3 and the product then folds to 9.
Expression typed_literal(std::string value, std::string_view datatype) {
  PatternLiteral literal;
  literal.value = std::move(value);
  literal.datatype = IriRef{iri::Iri::known(datatype)};
  return Leaf{TermPattern{std::move(literal)}};
}

// Whether the expression's value is always a boolean (or an error), so that replacing
// `false || e` by `e` keeps its value wherever it is read.
bool yields_boolean(const Expression& expression) {
  if (boolean_value_of(expression)) return true;
  if (const auto* binary = std::get_if<Binary>(&expression)) {
    // Relies on the declaration order of BinaryOperator: everything up to GreaterOrEqual counts as
    // boolean, so a new arithmetic operator has to be declared after it.
    return binary->op <= BinaryOperator::GreaterOrEqual;
  }
  if (const auto* unary = std::get_if<Unary>(&expression)) return unary->op == UnaryOperator::Not;
  if (std::holds_alternative<Bound>(expression) || std::holds_alternative<Exists>(expression) ||
      std::holds_alternative<In>(expression) || std::holds_alternative<NotIn>(expression)) {
    return true;
  }
  if (const auto* call = std::get_if<FunctionCall>(&expression)) {
    switch (call->function) {
      case BuiltinFunction::LangMatches: case BuiltinFunction::Contains:
      case BuiltinFunction::StrStarts: case BuiltinFunction::StrEnds:
      case BuiltinFunction::SameTerm: case BuiltinFunction::IsIri:
      case BuiltinFunction::IsBlank: case BuiltinFunction::IsLiteral:
      case BuiltinFunction::IsNumeric: case BuiltinFunction::Regex:
      case BuiltinFunction::IsTriple: case BuiltinFunction::HasLang:
      case BuiltinFunction::HasLangDir:
        return true;
      default:
        // False means not proven, which merely keeps the surrounding operator in place.
        return false;
    }
  }
  return false;
}

// An expression that is no boolean constant is neither true nor false here, because an empty
// optional equals neither value.
bool is_true(const Expression& e) { return boolean_value_of(e) == std::optional<bool>(true); }
bool is_false(const Expression& e) { return boolean_value_of(e) == std::optional<bool>(false); }

// The exact result of an integer operation, or none when it leaves the 64-bit range or is
// left to the executor.
std::optional<Expression> fold_integers(BinaryOperator op, std::int64_t l, std::int64_t r) {
  std::int64_t out = 0;
  switch (op) {
    case BinaryOperator::Add:
      // On overflow the expression stays as written: the largest 64-bit value plus 1 gives none
      // instead of a wrapped number.
      if (__builtin_add_overflow(l, r, &out)) return std::nullopt;
      return integer_literal(out);
    case BinaryOperator::Subtract:
      if (__builtin_sub_overflow(l, r, &out)) return std::nullopt;
      return integer_literal(out);
    case BinaryOperator::Multiply:
      if (__builtin_mul_overflow(l, r, &out)) return std::nullopt;
      return integer_literal(out);
    case BinaryOperator::Remainder:
      // Both cases are undefined in C++: a zero divisor, and the minimum divided by -1, whose
      // quotient does not fit in 64 bits. Otherwise the sign follows the dividend, so -7 % 3 folds
      // to -1.
      if (r == 0 || (l == std::numeric_limits<std::int64_t>::min() && r == -1)) return std::nullopt;
      return integer_literal(l % r);
    case BinaryOperator::Equal: return boolean_literal(l == r);
    case BinaryOperator::NotEqual: return boolean_literal(l != r);
    case BinaryOperator::Less: return boolean_literal(l < r);
    case BinaryOperator::Greater: return boolean_literal(l > r);
    case BinaryOperator::LessOrEqual: return boolean_literal(l <= r);
    case BinaryOperator::GreaterOrEqual: return boolean_literal(l >= r);
    default: return std::nullopt;  // Divide stays for the executor; Or, And, Xor are not integral
  }
}

// Constants have a value from the start, a variable only once it is in the bound set. Kinds not
// listed, such as a blank node label, count as unbound.
bool position_bound(const TermPattern& term, const VariableSet& bound) {
  if (const auto* v = std::get_if<PatternVariable>(&term)) return bound.contains(v->name);
  return std::holds_alternative<IriRef>(term) || std::holds_alternative<TermList>(term) ||
         std::holds_alternative<PatternLiteral>(term) || std::holds_alternative<RdfType>(term);
}

// An IRI or literal written in the query: a term the indexes may count.
bool is_constant_term(const TermPattern& term) {
  return std::holds_alternative<IriRef>(term) || std::holds_alternative<PatternLiteral>(term);
}

// The full IRI text of a predicate whose statistics may be read.
std::optional<std::string_view> predicate_text(const TermPattern& predicate) {
  if (std::holds_alternative<RdfType>(predicate)) return kRdfTypeIri;
  if (const auto* iri = std::get_if<IriRef>(&predicate); iri != nullptr && iri->is_full()) {
    return iri->full().text();
  }
  return std::nullopt;
}

// Rounds down, so 7 over 2 gives 3 and a numerator below the divisor gives 0. A zero divisor gives
// 1.
std::uint64_t ratio(std::uint64_t numerator, std::uint64_t divisor) {
  return divisor == 0 ? 1 : numerator / divisor;
}

// Whether the expression calls a function whose value differs from call to call (RAND, BNODE,
// UUID, STRUUID): evaluated below a join it would be drawn once per row of one side instead of
// once per joined row.
bool draws_fresh_values(const Expression& expression) {
  return std::visit(
      [](const auto& e) -> bool {
        using T = std::remove_cvref_t<decltype(e)>;
        const auto any = [](const std::vector<Expression>& list) {
          for (const auto& item : list) {
            if (draws_fresh_values(item)) return true;
          }
          return false;
        };
        if constexpr (std::is_same_v<T, FunctionCall>) {
          return e.function == BuiltinFunction::Rand || e.function == BuiltinFunction::Bnode ||
                 e.function == BuiltinFunction::Uuid || e.function == BuiltinFunction::StrUuid ||
                 any(e.arguments);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return draws_fresh_values(*e.left) || draws_fresh_values(*e.right);
        } else if constexpr (std::is_same_v<T, Unary>) {
          return draws_fresh_values(*e.operand);
        } else if constexpr (std::is_same_v<T, If>) {
          return draws_fresh_values(*e.condition) || draws_fresh_values(*e.then) ||
                 draws_fresh_values(*e.otherwise);
        } else if constexpr (std::is_same_v<T, Coalesce> || std::is_same_v<T, CustomFunction>) {
          return any(e.arguments);
        } else if constexpr (std::is_same_v<T, In> || std::is_same_v<T, NotIn>) {
          return draws_fresh_values(*e.operand) || any(e.list);
        } else {
          return false;
        }
      },
      static_cast<const Expression::variant&>(expression));
}

void add_term_variable(const TermPattern& term, VariableSet& out) {
  if (const auto* v = std::get_if<PatternVariable>(&term)) out.insert(v->name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Supporting operations

std::optional<std::int64_t> integer_value_of(const Expression& expression) {
  const PatternLiteral* literal = literal_of(expression);
  if (literal == nullptr || !has_datatype(*literal, kXsdInteger)) return std::nullopt;
  std::string_view text = literal->value;
  // from_chars refuses a leading plus sign, which xsd:integer allows, so +7 can be read only after
  // dropping it.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used and the value must fit: 12x stops early, 9223372036854775808 is
  // out of range, and both give none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads only the words true and false; the forms 1 and 0, also valid for xsd:boolean, give none
// and so stay unfolded.
std::optional<bool> boolean_value_of(const Expression& expression) {
  const PatternLiteral* literal = literal_of(expression);
  if (literal == nullptr || !has_datatype(*literal, kXsdBoolean)) return std::nullopt;
  if (literal->value == "true") return true;
  if (literal->value == "false") return false;
  return std::nullopt;
}

Expression integer_literal(std::int64_t value) {
  return typed_literal(std::to_string(value), kXsdInteger);
}

Expression boolean_literal(bool value) {
  return typed_literal(value ? "true" : "false", kXsdBoolean);
}

// Takes a tree of && apart into its operands, left to right: a && (b && c) gives a, b, c. Any
// other expression comes back as the only element.
std::vector<Expression> split_conjunction(Expression expression) {
  std::vector<Expression> out;
  // An explicit stack keeps deep chains of && off the call stack; right operands wait.
  std::vector<Expression> pending;
  pending.push_back(std::move(expression));
  while (!pending.empty()) {
    // Moved out of the vector first, because the pushes below may reallocate it and would
    // invalidate a reference to its last element.
    Expression e = std::move(pending.back());
    pending.pop_back();
    if (auto* binary = std::get_if<Binary>(&e); binary != nullptr && binary->op == BinaryOperator::And) {
      // The stack is last in, first out, so the right operand goes in first to come out after the
      // left one.
      pending.push_back(std::move(*binary->right));
      pending.push_back(std::move(*binary->left));
    } else {
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The same walk as split_conjunction, over Join nodes: Join(A, Join(B, C)) gives A, B, C. Other
// operators are not opened, so a join below a filter stays where it is.
std::vector<AlgebraOp> flatten_join(AlgebraOp op) {
  std::vector<AlgebraOp> out;
  std::vector<AlgebraOp> pending;
  pending.push_back(std::move(op));
  while (!pending.empty()) {
    AlgebraOp next = std::move(pending.back());
    pending.pop_back();
    if (auto* join = std::get_if<Join>(&next)) {
      pending.push_back(std::move(*join->right));
      pending.push_back(std::move(*join->left));
    } else {
      out.push_back(std::move(next));
    }
  }
  return out;
}

// Puts unions in the second list and the rest in the first, keeping the given order within each.
std::pair<std::vector<AlgebraOp>, std::vector<AlgebraOp>> partition_algebra_nodes(
    std::vector<AlgebraOp> operators) {
  std::pair<std::vector<AlgebraOp>, std::vector<AlgebraOp>> out;
  for (AlgebraOp& op : operators) {
    (std::holds_alternative<Union>(op) ? out.second : out.first).push_back(std::move(op));
  }
  return out;
}

AlgebraOp join_left_deep_step(AlgebraOp accumulated, AlgebraOp next) {
  return Join{std::move(accumulated), std::move(next)};
}

VariableSet pattern_variables(const TriplePattern& pattern) {
  VariableSet out;
  add_term_variable(pattern.subject, out);
  add_term_variable(pattern.predicate, out);
  add_term_variable(pattern.object, out);
  if (pattern.graph) add_term_variable(*pattern.graph, out);
  return out;
}

// Guesses how many rows one lookup of the pattern yields once the variables in bound have values.
// Recorded counts are used where the predicate is an IRI with statistics; elsewhere fixed numbers
// rank the cases by which positions are bound.
std::uint64_t estimate_pattern_cardinality(const TriplePattern& pattern, const VariableSet& bound,
                                           const StatisticsSource& statistics) {
  const bool s = position_bound(pattern.subject, bound);
  const bool p = position_bound(pattern.predicate, bound);
  const bool o = position_bound(pattern.object, bound);
  const bool g = pattern.graph && position_bound(*pattern.graph, bound);
  // A bound variable as predicate makes p true but has no text, so it has no recorded count and
  // takes the fixed estimates.
  const std::optional<std::string_view> predicate = predicate_text(pattern.predicate);
  const std::optional<std::uint64_t> recorded =
      predicate ? statistics.predicate_triples(*predicate) : std::nullopt;
  // A recorded count of zero is still known and differs from a predicate without statistics.
  const bool known = recorded.has_value();
  const std::uint64_t triples = recorded.value_or(0);

  std::uint64_t estimate = 0;
  const std::optional<std::uint64_t> object_subjects =
      !s && is_constant_term(pattern.object) ? statistics.constant_object_subjects(pattern)
                                             : std::nullopt;
  // A count for this very object beats the averages below, which treat all objects of a predicate
  // alike. It is asked for only while the subject is unbound.
  if (object_subjects) {
    estimate = *object_subjects;
  } else if (s && !p) {
    estimate = o ? 10 : 100;
  } else if (s && p && o) {
    estimate = 1;
  } else if (s && p) {
    if (!known) {
      estimate = 5;
    } else {
      // Average triples per subject: 1000 triples over 250 subjects estimate 4. Without a count
      // for the predicate, the overall number of distinct subjects divides instead.
      const auto distinct = statistics.predicate_distinct_subjects(*predicate);
      estimate = ratio(triples, distinct.value_or(statistics.distinct_subjects()));
    }
  } else if (!p) {
    estimate = o ? 5000 : statistics.total_triples();
  } else if (!o) {
    estimate = known ? triples : 1000;
  } else if (!known) {
    estimate = 50;
  } else {
    // Average triples per object, for instance when the object is a variable bound earlier: 1000
    // triples over 20 objects estimate 50.
    const auto distinct = statistics.predicate_distinct_objects(*predicate);
    estimate = ratio(triples, distinct.value_or(statistics.distinct_objects()));
  }
  // A bound graph is taken to halve the rows; the shift rounds down, so 5 becomes 2 and 1 becomes
  // 0.
  return g ? estimate >> 1 : estimate;
}

// Folds the operands first, then the operator over the results. With truth_context set, only the
// truth value of the result is read, so true && ?x may become ?x; elsewhere it may not, because ?x
// could be the number 5 where the && gives true. Kinds other than unary and binary come back as
// they are, arguments included.
Expression fold_constant_expression(Expression expression, bool truth_context) {
  if (auto* unary = std::get_if<Unary>(&expression)) {
    // `!` reads its operand as a truth value; `+` and `-` read numbers.
    *unary->operand = fold_constant_expression(std::move(*unary->operand),
                                               unary->op == UnaryOperator::Not);
    return expression;
  }
  auto* binary = std::get_if<Binary>(&expression);
  if (binary == nullptr) return expression;
  // These operators read their operands as truth values whatever the context of the whole, while
  // arithmetic and comparisons need the exact value.
  const bool logical = binary->op == BinaryOperator::Or || binary->op == BinaryOperator::And ||
                       binary->op == BinaryOperator::Xor;
  // Both operands are moved out here, so the path that keeps this operator has to put them back
  // before it returns.
  Expression l = fold_constant_expression(std::move(*binary->left), logical);
  Expression r = fold_constant_expression(std::move(*binary->right), logical);
  // An operand may stand for the whole only where its value is read as a truth value anyway.
  const auto may_stand_for = [truth_context](const Expression& e) {
    return truth_context || yields_boolean(e);
  };

  const auto li = integer_value_of(l);
  const auto ri = integer_value_of(r);
  if (li && ri) {
    if (auto folded = fold_integers(binary->op, *li, *ri)) return std::move(*folded);
  }
  switch (binary->op) {
    case BinaryOperator::Or:
      // One true operand settles || even if the other raises an error, so the other can be
      // dropped. In the same way one false operand settles && below.
      if (is_true(l) || is_true(r)) return boolean_literal(true);
      if (is_false(l) && may_stand_for(r)) return r;
      if (is_false(r) && may_stand_for(l)) return l;
      break;
    case BinaryOperator::And:
      if (is_true(l) && may_stand_for(r)) return r;
      if (is_true(r) && may_stand_for(l)) return l;
      if (is_false(l) || is_false(r)) return boolean_literal(false);
      break;
    case BinaryOperator::Xor:
      if (is_false(l) && may_stand_for(r)) return r;
      if (is_false(r) && may_stand_for(l)) return l;
      // true xor e is the opposite of e. Not reads its operand as a truth value itself, so no
      // may_stand_for check is needed.
      if (is_true(l)) return Unary{UnaryOperator::Not, std::move(r)};
      if (is_true(r)) return Unary{UnaryOperator::Not, std::move(l)};
      break;
    default:
      break;
  }
  *binary->left = std::move(l);
  *binary->right = std::move(r);
  return expression;
}

// ---------------------------------------------------------------------------------------------
// Rules

AlgebraOp split_filter_conjunctions(AlgebraOp op) {
  auto* filter = std::get_if<Filter>(&op);
  if (filter == nullptr) return op;
  // Splitting keeps the same rows: a filter drops a row on an error as well as on false, so a row
  // passes only when every conjunct is true.
  std::vector<Expression> conjuncts = split_conjunction(std::move(filter->expression));
  AlgebraOp out = std::move(*filter->input);
  // The first conjunct ends up innermost: a && b over P gives Filter(Filter(P, a), b).
  for (Expression& conjunct : conjuncts) out = Filter{std::move(out), std::move(conjunct)};
  return out;
}

// Moves a filter from above a join onto the one side that alone mentions its variables, so that
// rows drop out before they are joined. Each call goes below a single Join.
AlgebraOp push_filter_into_join(AlgebraOp op) {
  auto* filter = std::get_if<Filter>(&op);
  if (filter == nullptr) return op;
  auto* join = std::get_if<Join>(&*filter->input);
  if (join == nullptr) return op;
  VariableSet wanted;
  collect_expression_variables(filter->expression, wanted);
  // A filter without variables would fit either side equally, so it stays above the join.
  if (wanted.empty() || draws_fresh_values(filter->expression)) return op;
  VariableSet left;
  VariableSet right;
  collect_pattern_variables(*join->left, left);
  collect_pattern_variables(*join->right, right);
  const auto covers = [&wanted](const VariableSet& side) {
    for (const auto& name : wanted) {
      if (!side.contains(name)) return false;
    }
    return true;
  };
  const auto disjoint = [&wanted](const VariableSet& side) {
    for (const auto& name : wanted) {
      if (side.contains(name)) return false;
    }
    return true;
  };
  // Covering alone is not enough, since a collected name may be unbound in some rows. If ?x comes
  // from an optional part on the left and also from the right, the join can fill it in, while a
  // filter run on the left alone would see it missing.
  if (covers(left) && disjoint(right)) {
    return Join{Filter{std::move(*join->left), std::move(filter->expression)},
                std::move(*join->right)};
  }
  if (covers(right) && disjoint(left)) {
    return Join{std::move(*join->left),
                Filter{std::move(*join->right), std::move(filter->expression)}};
  }
  return op;
}

// Rebuilds nested joins as a left-deep chain with the unions last: Join(Union, Join(A, B)) becomes
// Join(Join(A, B), Union).
AlgebraOp flatten_join_tree(AlgebraOp op) {
  if (!std::holds_alternative<Join>(op)) return op;
  auto [plain, unions] = partition_algebra_nodes(flatten_join(std::move(op)));
  for (AlgebraOp& u : unions) plain.push_back(std::move(u));
  // There is a first element even if all operands are unions: a join flattens to at least two
  // operators, and the unions have been added back by now.
  AlgebraOp out = std::move(plain.front());
  for (std::size_t i = 1; i < plain.size(); ++i) {
    out = join_left_deep_step(std::move(out), std::move(plain[i]));
  }
  return out;
}

// Puts the patterns of both sides into one list, left ones first, so that order_bgp_patterns can
// order them together. Both children must already be a Bgp: in Join(Join(A, B), C) the inner join
// has to be merged first.
AlgebraOp merge_joined_bgps(AlgebraOp op) {
  auto* join = std::get_if<Join>(&op);
  if (join == nullptr) return op;
  auto* left = std::get_if<Bgp>(&*join->left);
  auto* right = std::get_if<Bgp>(&*join->right);
  if (left == nullptr || right == nullptr) return op;
  Bgp out{std::move(left->patterns)};
  for (TriplePattern& pattern : right->patterns) out.patterns.push_back(std::move(pattern));
  return out;
}

namespace {

// For a pattern whose every position has a value when it comes and that joins on at least one
// bound variable (a check that keeps or drops each row), the share of rows it is expected to
// keep; 1 for any other pattern or when the statistics cannot tell.
double check_pass_fraction(const TriplePattern& pattern, const VariableSet& bound,
                           const StatisticsSource& statistics) {
  const std::array<const TermPattern*, 4> terms = {
      &pattern.subject, &pattern.predicate, &pattern.object,
      pattern.graph ? &*pattern.graph : nullptr};
  bool joins = false;
  for (const TermPattern* term : terms) {
    if (term == nullptr) continue;
    if (!position_bound(*term, bound)) return 1.0;
    joins = joins || std::holds_alternative<PatternVariable>(*term);
  }
  const std::optional<std::string_view> predicate = predicate_text(pattern.predicate);
  // Constants alone compare nothing with the incoming row, and a predicate that is a variable or a
  // prefixed name has no statistics to look up.
  if (!joins || !predicate) return 1.0;
  const auto subjects = statistics.predicate_distinct_subjects(*predicate);
  if (is_constant_term(pattern.object)) {
    // Of the subjects with the predicate, those with this object: for rdf:type, the class's
    // share of the typed subjects.
    const auto with_object = statistics.constant_object_subjects(pattern);
    if (!with_object || !subjects || *subjects == 0) return 1.0;
    // If 200 subjects have the predicate and 50 of them this object, the share is 0.25. The cap
    // keeps it at 1 when the counts disagree.
    return std::min(1.0, static_cast<double>(*with_object) / static_cast<double>(*subjects));
  }
  // Two values already bound, the pair stored: each subject's objects of the predicate among
  // all its objects.
  const auto triples = statistics.predicate_triples(*predicate);
  const auto objects = statistics.predicate_distinct_objects(*predicate);
  if (!triples || !subjects || !objects || *subjects == 0 || *objects == 0) return 1.0;
  // 600 triples over 200 subjects make 3 per subject; with 30 distinct objects, the pair is
  // expected to be stored for 3 / 30 = 0.1 of the rows.
  const double per_subject = static_cast<double>(*triples) / static_cast<double>(*subjects);
  return std::min(1.0, per_subject / static_cast<double>(*objects));
}

}  // namespace

// Greedy ordering: takes the cheapest pattern for what is bound so far, binds its variables and
// estimates the rest again. If ?s with a given type matches 50 subjects and ?s name ?n has 10000
// triples over 10000 subjects, the first is chosen at 50, after which the second falls from 10000
// to 1.
AlgebraOp order_bgp_patterns(AlgebraOp op, const StatisticsSource& statistics) {
  auto* bgp = std::get_if<Bgp>(&op);
  if (bgp == nullptr || bgp->patterns.size() < 2) return op;
  std::vector<TriplePattern> remaining = std::move(bgp->patterns);
  std::vector<TriplePattern> result;
  result.reserve(remaining.size());
  // Starts empty, so variables bound outside this Bgp are not taken into account.
  VariableSet bound;
  const auto connected = [&bound](const TriplePattern& pattern) {
    const VariableSet names = pattern_variables(pattern);
    return std::any_of(names.begin(), names.end(),
                       [&bound](const std::string& name) { return bound.contains(name); });
  };
  while (!remaining.empty()) {
    // Patterns that share a variable with the chosen ones go first, because an unconnected one
    // would multiply the rows as a cross product. In the first round nothing is connected and all
    // patterns compete.
    const bool any_connected = std::any_of(remaining.begin(), remaining.end(), connected);
    // The size marks that nothing is chosen yet. The loop does choose one, since patterns are
    // skipped only when a connected one exists.
    std::size_t best = remaining.size();
    std::uint64_t best_estimate = 0;
    double best_fraction = 1.0;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (any_connected && !connected(remaining[i])) continue;
      const std::uint64_t estimate = estimate_pattern_cardinality(remaining[i], bound, statistics);
      // Between equal estimates, the check that lets the fewest rows through comes first.
      const double fraction =
          estimate == 1 ? check_pass_fraction(remaining[i], bound, statistics) : 1.0;
      if (best == remaining.size() || estimate < best_estimate ||
          (estimate == best_estimate && fraction < best_fraction)) {
        best = i;
        best_estimate = estimate;
        best_fraction = fraction;
      }
    }
    TriplePattern chosen = std::move(remaining[best]);
    // Fills the gap with the last pattern instead of shifting the rest, and the test avoids moving
    // an element onto itself. This reorders the remaining patterns, and so affects which of two
    // equal candidates is met first.
    if (best != remaining.size() - 1) remaining[best] = std::move(remaining.back());
    remaining.pop_back();
    for (const std::string& name : pattern_variables(chosen)) bound.insert(name);
    result.push_back(std::move(chosen));
  }
  return Bgp{std::move(result)};
}

AlgebraOp fold_constant_filter(AlgebraOp op) {
  auto* filter = std::get_if<Filter>(&op);
  if (filter == nullptr) return op;
  Expression folded = fold_constant_expression(std::move(filter->expression), true);
  // Only an xsd:boolean constant decides the filter; a constant such as 5 is left in place.
  if (const auto value = boolean_value_of(folded)) {
    if (*value) return std::move(*filter->input);
    return Union{};  // no solution at all
  }
  filter->expression = std::move(folded);
  return op;
}

}  // namespace zinq::algebra
