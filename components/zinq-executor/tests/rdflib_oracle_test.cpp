// Expressions whose SPARQL meaning is settled, evaluated here and by python3-rdflib as
// SELECT (expr AS ?v) {}; the values must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <zinq/executor/expression.hpp>
#include <zinq/parse_sparql/parse_sparql.hpp>
#include <zinq/parse_sparql/translate.hpp>

#include "builders.hpp"
#include "python_oracle.hpp"

namespace zinq::executor {
namespace {

// Follows a single chain of operators, through Extend and Project only; any other operator on the
// way ends the search with nullptr. The result points into the tree passed in, so that tree has to
// outlive it.
const algebra::Expression* find_extend(const algebra::AlgebraOp& op, std::string_view variable) {
  if (const auto* extend = std::get_if<algebra::Extend>(&op)) {
    if (extend->variable == variable) return &extend->expression;
    // An Extend for some other variable is stepped over, so the outermost one that binds the
    // wanted name is found.
    return find_extend(*extend->input, variable);
  }
  if (const auto* project = std::get_if<algebra::Project>(&op)) {
    return find_extend(*project->input, variable);
  }
  return nullptr;
}

// Our value, in the oracle's form: a string typed xsd:string shows as a plain literal (rdflib
// writes string results untyped, RDF 1.1 makes the two one term).
std::string ours(const std::string& expression) {
  // The empty group has one solution with nothing bound, so the expression is evaluated on
  // constants alone. The query text is the same as the line the test sends to the oracle.
  const std::string query = "PREFIX xsd: <http://www.w3.org/2001/XMLSchema#> SELECT (" +
                            expression + " AS ?v) {}";
  auto statement = parse_sparql::parse_sparql(query);
  // A failure comes back as a text in parentheses, so the caller's EXPECT_EQ prints the stage that
  // failed beside the oracle's value and the remaining expressions still run.
  if (!statement) return "(parse error) " + statement.error();
  auto translated = parse_sparql::translate_sparql_statement(*statement, {});
  if (!translated) return "(translate error)";
  const auto* e = find_extend(translated->root, "v");
  if (!e) return "(no extend)";
  std::string shown = testing::show(evaluate_expression(*e, Solution{}));
  // The suffix is 8 characters long: "chat^^string" has 12, and cutting it to 4 leaves "chat".
  // Other datatypes such as ^^integer stay, as they do in the script's output.
  if (shown.ends_with("^^string")) shown.resize(shown.size() - 8);
  return shown;
}

TEST(Rdflib, ExpressionsAgree) {
  const auto python = testing::find_python();
  // find_python only tries to import decimal, so rdflib needs a probe of its own. The order of the
  // two conditions matters: *python may be read only once it is known to hold a value.
  if (!python || std::system((*python + " -c 'import rdflib' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3-rdflib not installed";
  }
  // The raw strings use the delimiter e because an expression may itself hold a parenthesis
  // followed by a quote, as "(b)(c)" in REPLACE does, which would end a raw string without one. An
  // entry must not contain a line break, since the script takes one query per line.
  const std::vector<std::string> expressions = {
      R"e(STRLEN("chat"))e",
      R"e(STRLEN("\u00e9t\u00e9"))e",
      R"e(SUBSTR("foobar", 4))e",
      R"e(SUBSTR("foobar", 4, 1))e",
      R"e(SUBSTR("foo"@en, 1, 1))e",
      R"e(CONTAINS("foobar", "bar"))e",
      R"e(CONTAINS("foobar"@en, "foo"))e",
      R"e(CONTAINS("foobar", ""))e",
      R"e(STRSTARTS("foobar", "foo"))e",
      R"e(STRENDS("foobar", "bar"))e",
      R"e(STRBEFORE("abc", "b"))e",
      R"e(STRBEFORE("abc"@en, "bc"))e",
      R"e(STRBEFORE("abc", "xyz"))e",
      R"e(STRBEFORE("abc"@en, ""))e",
      R"e(STRAFTER("abc", "b"))e",
      R"e(STRAFTER("abc"@en, "b"))e",
      R"e(STRAFTER("abc", "xyz"))e",
      R"e(STRAFTER("abc"@en, ""))e",
      R"e(LANGMATCHES("en-US", "en"))e",
      R"e(LANGMATCHES("en", "en-US"))e",
      R"e(LANGMATCHES("fr", "*"))e",
      R"e(LANGMATCHES("de-CH", "DE"))e",
      R"e(REPLACE("abcd", "b", "Z"))e",
      R"e(REPLACE("abcd", "(b)(c)", "$2$1"))e",
      R"e(REGEX("Alice", "^ali", "i"))e",
      R"e(REGEX("Alice", "^ali"))e",
      R"e(UCASE("foo"))e",
      R"e(LCASE("BAR"@en))e",
      R"e(ENCODE_FOR_URI("Los Angeles"))e",
      R"e(CONCAT("foo", "bar"))e",
      R"e(CONCAT("foo"@en, "bar"@en))e",
      R"e(YEAR("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(MONTH("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(DAY("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(HOURS("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(MINUTES("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(TZ("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e",
      R"e(TZ("2011-01-10T14:45:13.815Z"^^xsd:dateTime))e",
      R"e(TZ("2011-01-10T14:45:13.815"^^xsd:dateTime))e",
      R"e(true || (1/0 = 1))e",
      R"e((1/0 = 1) || true)e",
      R"e(false && (1/0 = 1))e",
      R"e(IF(1 < 2, "yes", "no"))e",
      R"e(IF(1 > 2, "yes", "no"))e",
      R"e(COALESCE(1/0, "fallback"))e",
      R"e(1 + 2)e",
      R"e(7 / 2)e",
      R"e(1 = 1.0)e",
      R"e("a" < "b")e",
      R"e(ABS(-5))e",
      R"e(STR(<http://example.org/a>))e",
      R"e(isIRI(<http://example.org/a>))e",
      R"e(isLiteral("a"))e",
      R"e(isNumeric(12))e",
      R"e(isNumeric("12"))e",
      R"e(DATATYPE("a"@en) = <http://www.w3.org/1999/02/22-rdf-syntax-ns#langString>)e",
      R"e(LANG("a"@en))e",
      R"e(MD5("abc"))e",
      R"e(SHA256("abc"))e",
  };
  std::ostringstream input;
  for (const auto& e : expressions) {
    input << "PREFIX xsd: <http://www.w3.org/2001/XMLSchema#> SELECT (" << e << " AS ?v) {}\n";
  }
  // The script prints one line per query, also for one that fails, so lines and expressions stay
  // in step. Values go out in hex, which keeps a line break inside a value from splitting its
  // line. XSD datatypes are cut to their local name and xsd:string is left off, so the sum 1 + 2
  // shows as 3^^integer.
  const std::string script = R"(
import sys
from rdflib import Graph, Literal
XSD = 'http://www.w3.org/2001/XMLSchema#'
g = Graph()
for line in sys.stdin:
    try:
        rows = list(g.query(line))
        v = rows[0][0] if rows else None
    except Exception:
        print('(error)'.encode().hex()); continue
    if v is None:
        s = '(none)'
    elif isinstance(v, Literal):
        s = str(v)
        if v.language: s += '@' + v.language
        dt = str(v.datatype) if v.datatype else ''
        if dt and dt != XSD + 'string':
            s += '^^' + (dt[len(XSD):] if dt.startswith(XSD) else dt)
    else:
        s = '<' + str(v) + '>'
    print(s.encode().hex())
)";
  const auto out = testing::run_python(*python, script, input.str());
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  for (const auto& e : expressions) {
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex)) << e;
    std::string expected;
    // Two digits make one byte: 63686174 becomes "chat". An empty string arrives as an empty line,
    // which skips the loop and leaves expected empty.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      expected += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(ours(e), expected) << e;
  }
}

// Where rdflib 6.1.1 departs from the SPARQL text, the value SPARQL gives is checked directly.
TEST(Rdflib, WhereRdflibDepartsFromSparql) {
  // rdflib ignores REPLACE's flags.
  EXPECT_EQ(ours(R"e(REPLACE("abab", "B", "Z", "i"))e"), "aZaZ");
  // rdflib drops the fraction of SECONDS (the SPARQL text's own example gives 13.815).
  EXPECT_EQ(ours(R"e(SECONDS("2011-01-10T14:45:13.815-05:00"^^xsd:dateTime))e"),
            "13.815^^decimal");
  // rdflib's && is not error-tolerant on its left side (SPARQL 17.2: error && false is false).
  EXPECT_EQ(ours(R"e((1/0 = 1) && false)e"), "false^^boolean");
  // rdflib types integer subtraction xsd:decimal; the operands are both xsd:integer.
  EXPECT_EQ(ours(R"e(2 * 3 - 1)e"), "5^^integer");
}

}  // namespace
}  // namespace zinq::executor
