/*
 * Pins down how numbers are written as literal text, how such text is read back, and when terms
 * count as equal or true. Tables pair inputs with expected answers, and a failure prints the
 * input. Equality is tested both by form and by value: plain("a") and lit("a") differ as terms but
 * are equal as values. The last test compares the written forms of 10000 doubles with python3 and
 * is skipped where python3 is not found.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <zinq/executor/values.hpp>

#include "builders.hpp"
#include "python_oracle.hpp"

namespace zinq::executor {
namespace {

using namespace testing;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumberTexts, WrittenFormsOfEachDatatype) {
  struct Case {
    double x;
    std::string_view datatype;
    std::string expected;
  };
  // Integers are cut toward zero (-2.7 gives -2) and clamped to the 64-bit range (1e30 gives the
  // maximum), and NaN becomes 0. Whole decimals get ".0". Doubles are mantissa, E and exponent,
  // with no ".0" on a whole mantissa (3E0), except that zero is 0.0E0 and loses its sign.
  const Case cases[] = {
      {2.7, vocab::kXsdInteger, "2"},
      {-2.7, vocab::kXsdInteger, "-2"},
      {1e30, vocab::kXsdInteger, "9223372036854775807"},
      {-1e30, vocab::kXsdInteger, "-9223372036854775808"},
      {kNaN, vocab::kXsdInteger, "0"},
      {3.0, vocab::kXsdDecimal, "3.0"},
      {3.25, vocab::kXsdDecimal, "3.25"},
      {-4.0, vocab::kXsdDecimal, "-4.0"},
      {1e20, vocab::kXsdDecimal, "100000000000000000000.0"},
      {0.1 * 3, vocab::kXsdDecimal, "0.30000000000000004"},
      {kNaN, vocab::kXsdDecimal, "NaN"},
      {kInf, vocab::kXsdDecimal, "inf"},
      {3.0, vocab::kXsdDouble, "3E0"},
      {3.25, vocab::kXsdDouble, "3.25E0"},
      {0.0, vocab::kXsdDouble, "0.0E0"},
      {-0.0, vocab::kXsdFloat, "0.0E0"},
      {0.001, vocab::kXsdDouble, "1E-3"},
      {123456, vocab::kXsdDouble, "1.23456E5"},
      {-2.5e-3, vocab::kXsdDouble, "-2.5E-3"},
      {9223372036854775808.0, vocab::kXsdDouble, "9.223372036854776E18"},
      {-kInf, vocab::kXsdDouble, "-inf"},
  };
  for (const auto& c : cases) {
    const auto t = numeric_literal_from_f64(c.x, c.datatype);
    const auto& literal = std::get<algebra::PatternLiteral>(t);
    EXPECT_EQ(literal.value, c.expected) << c.x << " " << c.datatype;
    EXPECT_EQ(datatype_text(literal), c.datatype);
  }
  // Unlike the decimal literals above, decimal_text adds no ".0" to a whole number.
  EXPECT_EQ(decimal_text(2.0), "2");
  EXPECT_EQ(decimal_text(2.5), "2.5");
  EXPECT_EQ(decimal_text(1e20), "100000000000000000000");
  EXPECT_EQ(decimal_text(-0.0), "-0");
  // The minimum has no positive counterpart in 64 bits, so negating it before writing the digits
  // would overflow.
  EXPECT_EQ(integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(NumberReaders, FloatAndIntegerForms) {
  struct FloatCase {
    std::string_view text;
    std::optional<double> value;
  };
  // The whole text must be a number: blanks, hex, underscores and an exponent without digits fail,
  // while "1." and "-.5" pass. Going out of range is not a failure: 1e400 reads as infinity and
  // 1e-400 as 0.
  const FloatCase floats[] = {
      {"1e3", 1000},    {"+1.5", 1.5},      {"-.5", -0.5},   {"1.", 1},        {".", {}},
      {"", {}},         {" 1", {}},         {"1 ", {}},      {"1e", {}},       {"e1", {}},
      {"--1", {}},      {"1e400", kInf},    {"-1e400", -kInf}, {"1e-400", 0},   {"INF", kInf},
      {"-Infinity", -kInf}, {"0x10", {}},   {"1_000", {}},   {"1.5e+2", 150},
  };
  for (const auto& c : floats) {
    const auto value = read_float(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
    if (value) EXPECT_EQ(*value, *c.value) << c.text;
  }
  // NaN is unequal to itself, so these cannot sit in the table, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*read_float("nan")));
  EXPECT_TRUE(std::isnan(*read_float("-NaN")));

  EXPECT_EQ(read_integer("+7"), 7);
  EXPECT_EQ(read_integer("-0"), 0);
  EXPECT_EQ(read_integer("007"), 7);
  EXPECT_EQ(read_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // 9223372036854775808 is one past the 64-bit maximum: the reader refuses it, whereas the writer
  // clamps.
  for (std::string_view bad : {"+", "-", "", "9223372036854775808", "1.0", "1e3", " 1"}) {
    EXPECT_FALSE(read_integer(bad).has_value()) << bad;
  }
}

TEST(NumberReaders, WhichLiteralsAreNumbers) {
  EXPECT_FALSE(is_numeric_datatype(lit("10")));
  // The datatype decides whether a literal counts as a number, but its text is then read as a
  // float: "1e3" typed as integer is 1000, though integer_value_of refuses it.
  EXPECT_EQ(is_numeric_datatype(integer("1e3")), 1000);
  EXPECT_FALSE(integer_value_of(integer("1e3")));
  EXPECT_FALSE(is_numeric_datatype(decimal(" 1.5")));
  EXPECT_TRUE(std::isnan(*is_numeric_datatype(dbl("NaN"))));
  EXPECT_EQ(is_numeric_datatype(dbl("INF")), kInf);
  EXPECT_EQ(is_numeric_datatype(integer("1.5")), 1.5);
  // A datatype held as a prefixed name is not expanded, so the literal is neither numeric nor
  // equal to integer("1").
  algebra::PatternLiteral prefixed_type{"1", {}, {}, algebra::IriRef(algebra::PrefixedName{"xsd", "integer"})};
  EXPECT_FALSE(is_numeric_datatype(TermPattern(prefixed_type)));
  EXPECT_NE(TermPattern(prefixed_type), integer("1"));
  // Types derived from xsd:integer are numbers, and their values integers.
  EXPECT_EQ(is_numeric_datatype(lit("1", "http://www.w3.org/2001/XMLSchema#int")), 1);
  const TermPattern negative = lit("-3", "http://www.w3.org/2001/XMLSchema#negativeInteger");
  EXPECT_EQ(literal_numeric_value(negative).kind, NumericKind::Integer);
  EXPECT_EQ(literal_numeric_value(negative).datatype, vocab::kXsdInteger);
  EXPECT_FALSE(is_numeric_datatype(lit("1", "http://www.w3.org/2001/XMLSchema#gYear")));
  EXPECT_FALSE(is_numeric_datatype(lit("1", "http://example/int")));

  // The kind follows the text and the datatype follows the declared type, so this literal is
  // Floating yet still reports xsd:integer.
  const TermPattern one_and_a_half = integer("1.5");
  const auto v = literal_numeric_value(one_and_a_half);
  EXPECT_EQ(v.kind, NumericKind::Floating);
  EXPECT_EQ(v.datatype, vocab::kXsdInteger);
  EXPECT_EQ(literal_numeric_value(integer("+07")).kind, NumericKind::Integer);
  EXPECT_EQ(literal_numeric_value(plain("1")).kind, NumericKind::NotNumeric);
}

TEST(TermEquality, NothingIsNormalised) {
  EXPECT_NE(tagged("a", "en"), tagged("a", "EN"));
  EXPECT_NE(tagged("a", "en"), tagged("a", "en", algebra::BaseDirection::Ltr));
  EXPECT_NE(TermPattern(algebra::RdfType{}), iri_term(vocab::kRdfType));
  EXPECT_NE(prefixed("ex", "a"), iri_term("http://example.org/a"));
  EXPECT_NE(integer("1"), integer("01"));
  EXPECT_NE(plain("a"), lit("a"));
  EXPECT_EQ(iri_term("http://example.org/a"), iri_term("http://example.org/a"));
  EXPECT_NE(TermPattern(algebra::TermList{{plain("a")}}),
            TermPattern(algebra::TermList{{plain("a"), plain("b")}}));
  EXPECT_EQ(TermPattern(algebra::TermList{}), TermPattern(algebra::TermList{}));
  const TermPattern triple(algebra::TripleTerm{iri_term("http://s/"), iri_term("http://p/"), plain("o")});
  EXPECT_EQ(term_clone(triple), triple);
}

TEST(EffectiveBooleanValue, Table) {
  struct Case {
    TermPattern term;
    bool expected;
  };
  // Numbers are false when zero, NaN or unreadable ("abc"). A string is false only when empty, so
  // the text "false" is true. Booleans go by exact spelling: "1" and "true" are true, "TRUE" is
  // not.
  const Case cases[] = {
      {decimal("0.0"), false},     {dbl("NaN"), false},         {integer("abc"), false},
      {plain(""), false},          {iri_term("http://x/"), false}, {lit("false"), true},
      {plain("0"), true},          {tagged("a", "en"), true},   {lit("true", vocab::kXsdBoolean), true},
      {lit("1", vocab::kXsdBoolean), true}, {lit("TRUE", vocab::kXsdBoolean), false},
      {lit("false", vocab::kXsdBoolean), false}, {integer("-3"), true}, {dbl("-0.0E0"), false},
      {lit("", vocab::kXsdDateTime), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_boolean_value(c.term), c.expected) << show(c.term);
  }
}

TEST(ValueEquality, NumbersByValueStringsByText) {
  EXPECT_TRUE(values_equal(integer("1"), decimal("1.0")));
  EXPECT_TRUE(values_equal(integer("1"), dbl("1E0")));
  EXPECT_FALSE(values_equal(dbl("NaN"), dbl("NaN")));
  EXPECT_TRUE(values_equal(dbl("0"), dbl("-0")));
  EXPECT_TRUE(values_equal(plain("a"), lit("a")));
  EXPECT_FALSE(values_equal(tagged("a", "en"), tagged("a", "EN")));
  // Both texts name the same instant, but the time zone is not normalised, so they are unequal.
  EXPECT_FALSE(values_equal(datetime("2020-01-01T00:00:00Z"), datetime("2020-01-01T00:00:00+00:00")));
  EXPECT_TRUE(values_equal(iri_term("http://x/"), iri_term("http://x/")));
}

// The shortest round-trip texts against python3: repr(float) gives the shortest digits, which
// decimal.Decimal reshapes into the two forms written here.
TEST(NumberTexts, ShortestFormsAgreeWithPython) {
  const auto python = find_python();
  if (!python) GTEST_SKIP() << "python3 not installed";
  // The list includes the smallest subnormal (5e-324), the smallest normal and the largest double,
  // and 2^53 + 1, which no double can hold and which rounds to 9007199254740992.
  std::vector<double> values = {0.1, 0.2, 1e-7, 1e16, 1e21, 1e22, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, 123456789012345680000.0, 0.5, 1.0 / 3,
                                9007199254740993.0, 100, 1e-5, 4.35, 2.675, -1.5e300, 1e23};
  std::mt19937_64 rng(20261217);
  while (values.size() < 10000) {
    const std::uint64_t bits = rng();
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    // Random bits may spell NaN or infinity, which have no digits to compare, and for zero the
    // script would build 0E0, not the 0.0E0 expected of zero literals.
    if (!std::isfinite(x) || x == 0) continue;
    // Half of them in the everyday range, where fixed notation stays short.
    if (values.size() % 2 == 0) {
      int exponent = 0;
      // frexp leaves a fraction of size 0.5 up to 1, and the new exponent runs from -30 to 59, so
      // sizes lie between 2^-31 and 2^59.
      x = std::ldexp(std::frexp(x, &exponent), static_cast<int>(rng() % 90) - 30);
    }
    values.push_back(x);
  }
  std::ostringstream input;
  // Hex notation hands over each double exactly, so the reference does not depend on decimal
  // printing.
  for (const double x : values) input << std::hexfloat << x << "\n";
  // normalize drops trailing zeros. For 4.35 the digits are 435 with exponent -2, so the E
  // exponent is 3 - 1 - 2 = 0: 4.35E0 and 4.35. For 100 the digit is 1 with exponent 2: 1E2 and
  // 100.
  const std::string script = R"(
import sys, decimal
decimal.getcontext().prec = 1000
for line in sys.stdin:
    x = float.fromhex(line.strip())
    d = decimal.Decimal(repr(x)).normalize()
    sign, digits, exp = d.as_tuple()
    ds = ''.join(map(str, digits))
    mant = ds[0] + ('.' + ds[1:] if len(ds) > 1 else '')
    sci = ('-' if sign else '') + mant + 'E' + str(len(ds) - 1 + exp)
    print(sci, format(d, 'f'))
)";
  const auto out = run_python(*python, script, input.str());
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  std::size_t checked = 0;
  for (const double x : values) {
    std::string sci, fixed;
    ASSERT_TRUE(lines >> sci >> fixed);
    EXPECT_EQ(double_text(x), sci) << std::hexfloat << x;
    EXPECT_EQ(decimal_text(x), fixed) << std::hexfloat << x;
    ++checked;
  }
  EXPECT_EQ(checked, values.size());
}

}  // namespace
}  // namespace zinq::executor
