/*
 * Checks the expression evaluator against expected text. Table cases build an expression tree,
 * evaluate it over one solution and compare the shown result, so a test pins the value, its
 * datatype and its lexical form at once. An expression without a value shows as "(none)", which is
 * how errors such as an unbound variable or a division by zero are told from false or from an
 * empty string. Filters are checked apart, since they reduce a result to pass or fail, and EXISTS
 * is answered by a small oracle handed in through the evaluation context.
 */
#include <gtest/gtest.h>

#include <zinq/executor/expression.hpp>

#include "builders.hpp"

namespace zinq::executor::expression_test {
namespace {

using namespace testing;
using algebra::BinaryOperator;
using algebra::UnaryOperator;
using B = BinaryOperator;

struct Case {
  std::string name;
  Expression expression;
  // Holds the lexical form followed by ^^ and the datatype's short name, or the bare text for a
  // plain literal such as "x".
  std::string expected;
};

// The default solution is empty, so a table run without a row sees each variable as unbound.
void run_table(const std::vector<Case>& cases, const Solution& solution = {}) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
    // tells which one failed.
    EXPECT_EQ(show(evaluate_expression(c.expression, solution)), c.expected) << c.name;
  }
}

// Takes the lexical form as text, so that cases can carry forms a C++ integer could not, such as
// "007", "abc" or "1.5" typed as an integer.
Expression i(std::string v) { return leaf(integer(std::move(v))); }
Expression d(std::string v) { return leaf(decimal(std::move(v))); }

// Integer division gives a decimal, so 6 / 3 is 2.0. Integer results must fit 64 bits:
// 9223372036854775807 + 1 and the negated minimum have no value, while the same sum with a double
// operand rounds instead. The text "1.5" typed as an integer counts as 1, hence 1.5 + 1 is 2, but
// "abc" is an error. A plain "1" is not a number here, and negating a double zero shows no minus
// sign.
TEST(Arithmetic, PromotionOverflowAndDivision) {
  run_table({
      {"7 / 2", bin(B::Divide, i("7"), i("2")), "3.5^^decimal"},
      {"6 / 3", bin(B::Divide, i("6"), i("3")), "2.0^^decimal"},
      {"7 / 0", bin(B::Divide, i("7"), i("0")), "(none)"},
      {"7.0e0 / 0.0e0", bin(B::Divide, leaf(dbl("7.0")), leaf(dbl("0.0"))), "(none)"},
      {"max + 1", bin(B::Add, i("9223372036854775807"), i("1")), "(none)"},
      {"double max + 1", bin(B::Add, leaf(dbl("9223372036854775807.0")), i("1")),
       "9.223372036854776E18^^double"},
      {"7 % 2", bin(B::Remainder, i("7"), i("2")), "1^^integer"},
      {"-7 % 2", bin(B::Remainder, i("-7"), i("2")), "-1^^integer"},
      {"7 % 0", bin(B::Remainder, i("7"), i("0")), "(none)"},
      {"min % -1", bin(B::Remainder, i("-9223372036854775808"), i("-1")), "(none)"},
      {"7.5 % 2", bin(B::Remainder, d("7.5"), i("2")), "1.5^^decimal"},
      {"1 + 2.0", bin(B::Add, i("1"), d("2.0")), "3.0^^decimal"},
      {"1 + float 2", bin(B::Add, i("1"), leaf(flt("2"))), "3E0^^float"},
      {"0.1 * 3", bin(B::Multiply, d("0.1"), i("3")), "0.30000000000000004^^decimal"},
      {"abc + 1", bin(B::Add, i("abc"), i("1")), "(none)"},
      {"1.5 + 1 (integer type)", bin(B::Add, i("1.5"), i("1")), "2^^integer"},
      {"plain + 1", bin(B::Add, leaf(plain("1")), i("1")), "(none)"},
      {"-5", un(UnaryOperator::Minus, i("5")), "-5^^integer"},
      {"-min", un(UnaryOperator::Minus, i("-9223372036854775808")), "(none)"},
      {"-0e0", un(UnaryOperator::Minus, leaf(dbl("0"))), "0.0E0^^double"},
      {"+1.0e0", un(UnaryOperator::Plus, leaf(dbl("1.0"))), "1E0^^double"},
      {"+007", un(UnaryOperator::Plus, i("007")), "7^^integer"},
  });
}

// Plain literals compare as strings, so "10" < "9" holds because '1' sorts before '9', while the
// integers compare by value. Mixing a number with a string, or a tagged with an untagged literal,
// gives an error rather than false. Language tags differ by case, and ordering two dateTimes has
// no value. The string case needs unsigned bytes: the first byte 0xC3 is above 'z' (0x7A), but
// would be negative as a signed char.
TEST(Comparison, NumbersStringsAndTheRest) {
  run_table({
      {"plain 10 < 9", bin(B::Less, leaf(plain("10")), leaf(plain("9"))), "true^^boolean"},
      {"10 < 9", bin(B::Less, i("10"), i("9")), "false^^boolean"},
      {"a < a@en", bin(B::Less, leaf(plain("a")), leaf(tagged("a", "en"))), "(none)"},
      {"1 < plain 2", bin(B::Less, i("1"), leaf(plain("2"))), "(none)"},
      {"NaN >= NaN", bin(B::GreaterOrEqual, leaf(dbl("NaN")), leaf(dbl("NaN"))), "false^^boolean"},
      {"1 = 1.0", bin(B::Equal, i("1"), d("1.0")), "true^^boolean"},
      {"a@en = a@EN", bin(B::Equal, leaf(tagged("a", "en")), leaf(tagged("a", "EN"))),
       "false^^boolean"},
      {"a@en != a@EN", bin(B::NotEqual, leaf(tagged("a", "en")), leaf(tagged("a", "EN"))),
       "true^^boolean"},
      {"dateTime <", bin(B::Less, leaf(datetime("2020-01-01T00:00:00Z")),
                         leaf(datetime("2021-01-01T00:00:00Z"))), "(none)"},
      {"string bytes", bin(B::Greater, leaf(lit("\xC3\xA9")), leaf(lit("z"))), "true^^boolean"},
  });
}

TEST(Logic, ErrorTolerantOrAndAnd) {
  // The tables here run over an empty solution, so this variable stands for an operand in error.
  const Expression err = var("unbound");
  const Expression t = leaf(lit("true", vocab::kXsdBoolean));
  const Expression f = leaf(lit("false", vocab::kXsdBoolean));
  // An error is absorbed only when the other operand settles the answer: true for ||, false for
  // &&, on either side. XOR always needs both operands, so an error there stays one.
  run_table({
      {"err || true", bin(B::Or, err, t), "true^^boolean"},
      {"true || err", bin(B::Or, t, err), "true^^boolean"},
      {"err || false", bin(B::Or, err, f), "(none)"},
      {"false || false", bin(B::Or, f, f), "false^^boolean"},
      {"err && false", bin(B::And, err, f), "false^^boolean"},
      {"false && err", bin(B::And, f, err), "false^^boolean"},
      {"err && true", bin(B::And, err, t), "(none)"},
      {"true && true", bin(B::And, t, t), "true^^boolean"},
      {"err || err", bin(B::Or, err, err), "(none)"},
      {"!err", un(UnaryOperator::Not, err), "(none)"},
      {"true xor false", bin(B::Xor, t, f), "true^^boolean"},
      {"err xor true", bin(B::Xor, err, t), "(none)"},
  });
  EXPECT_TRUE(filter_passes(bin(B::Or, err, t), {}));
  // The condition has no value here, and a filter treats that like false.
  EXPECT_FALSE(filter_passes(bin(B::And, err, t), {}));
}

TEST(FormsOfTheirOwn, BoundIfCoalesceInAndVariables) {
  const Solution row{{"x", integer("1")}, {"s", plain("abc")}};
  const Expression unbound = var("u");
  // A second kind of error beside the unbound variable, so that COALESCE and IN are seen to step
  // over a failing evaluation too.
  const Expression fail = bin(B::Divide, i("1"), i("0"));
  auto coalesce = [](std::vector<Expression> a) { return Expression(algebra::Coalesce{std::move(a)}); };
  auto in = [](Expression o, std::vector<Expression> l) {
    return Expression(algebra::In{std::move(o), std::move(l)});
  };
  auto not_in = [](Expression o, std::vector<Expression> l) {
    return Expression(algebra::NotIn{std::move(o), std::move(l)});
  };
  // IN matches terms, not values: 1 IN (1.0) is false although 1 = 1.0 is true in the comparison
  // table. A failing list member does not hide a later match, but an error on the left side leaves
  // no value even against an empty list.
  run_table(
      {
          {"?x", var("x"), "1^^integer"},
          {"?u", unbound, "(none)"},
          {"BOUND(?x)", Expression(algebra::Bound{"x"}), "true^^boolean"},
          {"BOUND(?u)", Expression(algebra::Bound{"u"}), "false^^boolean"},
          // A condition in error is an error of the IF, not a false one.
          {"IF(?u, x, y)", Expression(algebra::If{unbound, leaf(plain("x")), leaf(plain("y"))}), "(none)"},
          {"IF(?x, x, y)", Expression(algebra::If{var("x"), leaf(plain("x")), leaf(plain("y"))}), "x"},
          {"COALESCE(?u, 1/0, z)", coalesce({unbound, fail, leaf(plain("z"))}), "z"},
          {"COALESCE()", coalesce({}), "(none)"},
          {"?x IN (1/0, ?x)", in(var("x"), {fail, var("x")}), "true^^boolean"},
          {"1 IN (1.0)", in(i("1"), {d("1.0")}), "false^^boolean"},
          {"?u IN (1)", in(unbound, {i("1")}), "(none)"},
          {"?u NOT IN ()", not_in(unbound, {}), "(none)"},
          {"1 NOT IN ()", not_in(i("1"), {}), "true^^boolean"},
          {"plain IN (xsd:string)", in(leaf(plain("a")), {leaf(lit("a"))}), "false^^boolean"},
      },
      row);
}

// The function strips the "urn:zinq:" prefix from its single IRI argument. The bare prefix gives
// an empty string, which is a value and not "(none)", and "urn:zinqx:a" fails because the colon
// belongs to the prefix.
TEST(FormsOfTheirOwn, SystemTypeNameAndAggregates) {
  auto type_of = [](std::vector<Expression> args) {
    return Expression(algebra::CustomFunction{iri::Iri::known("urn:zinq:type"), std::move(args)});
  };
  run_table({
      {"type of urn:zinq:Person", type_of({leaf(iri_term("urn:zinq:Person"))}), "Person"},
      {"type of urn:zinq:", type_of({leaf(iri_term("urn:zinq:"))}), ""},
      {"type of http iri", type_of({leaf(iri_term("http://example.org/x"))}), "(none)"},
      {"type of urn:zinqx", type_of({leaf(iri_term("urn:zinqx:a"))}), "(none)"},
      {"two arguments", type_of({leaf(iri_term("urn:zinq:a")), leaf(iri_term("urn:zinq:b"))}),
       "(none)"},
      {"other IRI", Expression(algebra::CustomFunction{iri::Iri::known("http://f/"), {}}), "(none)"},
      {"aggregate", Expression(algebra::Aggregate{}), "(none)"},
  });
}

// EXISTS is decided by whoever evaluates patterns; the evaluator takes its answer per solution.
TEST(Exists, DecidedByTheCallerAnywhereInAnExpression) {
  // Answers from the solution alone, true only when x is 1, and ignores the pattern and its
  // negation flag. NOT EXISTS can therefore come out right only if the evaluator does the negation
  // itself.
  struct Oracle : ExistsOracle {
    int calls = 0;
    std::optional<bool> pattern_exists(const algebra::Exists&, const Solution& s) override {
      ++calls;
      const auto* x = s.find("x");
      return x && *x == integer("1");
    }
  };
  Oracle oracle;
  // The context keeps a pointer to the local oracle, so the call count can be read from it after
  // the filters have run.
  const EvalContext context{&oracle, nullptr};
  const algebra::AlgebraOp pattern = algebra::AlgebraOp(algebra::Bgp{});
  const Expression exists(algebra::Exists{pattern, false});
  const Expression not_exists(algebra::Exists{pattern, true});
  const Solution one{{"x", integer("1")}};
  const Solution two{{"x", integer("2")}};
  // !EXISTS and EXISTS inside && both evaluate.
  EXPECT_TRUE(filter_passes(un(UnaryOperator::Not, exists), two, context));
  EXPECT_FALSE(filter_passes(un(UnaryOperator::Not, exists), one, context));
  EXPECT_TRUE(filter_passes(bin(B::And, exists, bin(B::Greater, var("x"), i("0"))), one, context));
  EXPECT_TRUE(filter_passes(not_exists, two, context));
  // One call for each of the four filters above; the answer for the same pattern and solution is
  // asked for again, not remembered.
  EXPECT_EQ(oracle.calls, 4);
  // Without an oracle EXISTS has no value.
  EXPECT_FALSE(evaluate_expression(exists, one).has_value());
}

}  // namespace
}  // namespace zinq::executor::expression_test
