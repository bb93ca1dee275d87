/*
 * Checks the executor's builtin functions and XSD casts by comparing results in a compact text
 * form. Terms made with the builders go to `call_builtin`, which returns an optional term, and
 * `show` turns that into text, with "(none)" for a call that gave no value. Fixed expectations sit
 * in tables, while digests, case mapping and URI encoding are compared with openssl and python3
 * and skipped where those are not installed. Most calls share the thread's function state; the
 * blank node test makes its own states because the labels depend on them. Some tests go through
 * the expression evaluator instead, to cover argument evaluation and cancellation.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include <zinq/executor/builtin.hpp>
#include <zinq/runtime/cancellation.hpp>

#include "builders.hpp"
#include "python_oracle.hpp"

namespace zinq::executor {
namespace {

using namespace testing;
using F = algebra::BuiltinFunction;

// Passes already evaluated arguments, so std::nullopt stands for an argument whose evaluation
// failed. The thread's function state is reused from call to call.
std::string run(F f, std::vector<std::optional<TermPattern>> args) {
  return show(call_builtin(f, args, thread_function_state()));
}

// One row of a table: the call and the text `show` must give for its result. Datatype and tag are
// part of that text, so a right value with a wrong datatype still fails.
struct Case {
  F function;
  std::vector<std::optional<TermPattern>> args;
  std::string expected;
};

// Uses EXPECT, so one failing row does not hide the later ones. The reported number is the
// zero-based position in the whole table, not among the rows of one function.
void run_table(const std::vector<Case>& cases) {
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    EXPECT_EQ(run(c.function, c.args), c.expected)
        << algebra::builtin_function_name(c.function) << " case " << n;
  }
}

const auto en = [](std::string v) { return tagged(std::move(v), "en"); };

// Lengths count code points: a precomposed e-acute is 1, an e followed by a combining accent is 2.
// In two-string functions the second argument may be untagged or carry exactly the first one's
// tag, so "EN" does not fit "en". STRBEFORE and STRAFTER keep the first argument's tag or datatype
// on a match and give an empty xsd:string on a miss. CONCAT keeps a tag that its arguments share
// and otherwise gives xsd:string.
TEST(StringFunctions, LengthsSubstringsAndTags) {
  // SUBSTR rounds its numbers and keeps the 1-based positions p with start <= p < start + length.
  // For "hello", start 0 and length 2 leave just position 1, "h"; start -1 and length 4 leave 1
  // and 2, "he"; start 1.5 rounds to 2, so length 2 gives "el". The smallest 64-bit start plus the
  // largest length is -1, so nothing is kept, and the sum must not wrap.
  run_table({
      {F::StrLen, {plain("\xC3\xA9")}, "1^^integer"},
      {F::StrLen, {plain("e\xCC\x81")}, "2^^integer"},
      {F::StrLen, {iri_term("http://x/")}, "(none)"},
      {F::Substr, {plain("hello"), integer("0"), integer("2")}, "h"},
      {F::Substr, {plain("hello"), integer("2")}, "ello"},
      {F::Substr, {plain("hello"), decimal("1.5"), integer("1")}, "e"},
      {F::Substr, {plain("hello"), decimal("1.5"), integer("2")}, "el"},
      {F::Substr, {plain("hello"), integer("0"), integer("3")}, "he"},
      {F::Substr, {plain("hello"), integer("2"), dbl("INF")}, "ello"},
      {F::Substr, {plain("hello"), integer("2"), integer("-1")}, ""},
      {F::Substr, {plain("hello"), integer("10")}, ""},
      {F::Substr, {plain("h\xC3\xA9llo"), integer("2"), integer("2")}, "\xC3\xA9l"},
      {F::Substr, {en("hello"), integer("2"), integer("3")}, "ell@en"},
      {F::Substr, {plain("hello"), plain("2")}, "(none)"},
      {F::Substr, {plain("hello"), integer("1"), std::nullopt}, "hello"},
      {F::Substr, {plain("hello"), integer("-9223372036854775808"), integer("9223372036854775807")},
       ""},
      {F::Substr, {plain("hello"), integer("-1"), integer("4")}, "he"},
      {F::StrStarts, {en("abc"), plain("a")}, "true^^boolean"},
      {F::StrStarts, {plain("abc"), en("a")}, "(none)"},
      {F::StrStarts, {en("abc"), tagged("a", "EN")}, "(none)"},
      {F::StrEnds, {en("abc"), en("bc")}, "true^^boolean"},
      // The string functions take string literals only: a number is an error.
      {F::Contains, {integer("123"), plain("2")}, "(none)"},
      {F::Contains, {tagged("x", "fr"), plain("")}, "true^^boolean"},
      {F::StrAfter, {lit("abc"), plain("b")}, "c^^string"},
      {F::StrAfter, {plain("abc"), plain("z")}, "^^string"},
      {F::StrAfter, {integer("123"), plain("")}, "(none)"},
      {F::StrAfter, {en("abc"), plain("")}, "abc@en"},
      {F::StrBefore, {en("abc"), plain("")}, "@en"},
      {F::StrBefore, {en("abc"), tagged("b", "fr")}, "(none)"},
      {F::StrBefore, {en("abc"), plain("b")}, "a@en"},
      {F::StrBefore, {plain("abc"), en("b")}, "(none)"},
      {F::StrBefore, {en("abc"), plain("a")}, "@en"},
      {F::Concat, {en("a"), en("b")}, "ab@en"},
      {F::Concat, {en("a"), tagged("b", "fr")}, "ab^^string"},
      {F::Concat, {en("a"), plain("b")}, "ab^^string"},
      {F::Concat, {}, "^^string"},
      {F::Concat, {plain("a"), std::nullopt}, "(none)"},
      {F::Concat, {integer("1"), plain("b")}, "(none)"},
      {F::LangMatches, {plain("en-US"), plain("en")}, "true^^boolean"},
      {F::LangMatches, {plain("en-US"), plain("EN")}, "true^^boolean"},
      {F::LangMatches, {plain("en"), plain("en-US")}, "false^^boolean"},
      {F::LangMatches, {plain(""), plain("*")}, "false^^boolean"},
      {F::LangMatches, {plain("fr"), plain("*")}, "true^^boolean"},
      {F::LangMatches, {plain("de-CH"), plain("de-")}, "false^^boolean"},
      {F::UCase, {plain("stra\xC3\x9F" "e")}, "STRASSE"},
      {F::LCase, {en("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")}, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82@en"},
      {F::EncodeForUri, {en("a b/\xC3\xA9~")}, "a%20b%2F%C3%A9~^^string"},
  });
}

// An unknown flag or a malformed pattern gives no value, while a flags argument that is an IRI
// counts as absent. In a replacement, "$2", "${first}" and "$first" name groups, "$$" is a dollar
// sign, and a group the pattern lacks, such as "$9", becomes empty text.
TEST(StringFunctions, RegularExpressions) {
  run_table({
      {F::Regex, {plain("ABC"), plain("abc"), plain("i")}, "true^^boolean"},
      {F::Regex, {plain("ABC"), plain("abc")}, "false^^boolean"},
      {F::Regex, {plain("ABC"), plain("abc"), plain("q")}, "(none)"},
      {F::Regex, {plain("ABC"), plain("(abc")}, "(none)"},
      {F::Regex, {plain("a\nb"), plain("^b$"), plain("m")}, "true^^boolean"},
      {F::Regex, {plain("a\nb"), plain("a.b"), plain("s")}, "true^^boolean"},
      {F::Regex, {plain("abc"), plain("a b c"), plain("x")}, "true^^boolean"},
      {F::Regex, {plain("abc"), plain("b"), iri_term("http://flags/")}, "true^^boolean"},
      {F::Regex, {iri_term("http://x/"), plain("x")}, "(none)"},
      {F::Regex, {plain("\xC3\xA9t\xC3\xA9"), plain("^.t.$")}, "true^^boolean"},
      {F::Replace, {plain("abcabc"), plain("b"), plain("X")}, "aXcaXc"},
      {F::Replace, {plain("abcabc"), plain("(a)(b)"), plain("$2$1")}, "bacbac"},
      {F::Replace, {plain("abc"), plain("(?<first>a)"), plain("${first}$first!")}, "aa!bc"},
      {F::Replace, {plain("abc"), plain("b"), plain("$$")}, "a$c"},
      {F::Replace, {plain("abc"), plain("b"), plain("[$9]")}, "a[]c"},
      {F::Replace, {en("abc"), plain("B"), plain("x"), plain("i")}, "axc@en"},
      {F::Replace, {plain("abc"), plain("b"), plain("x"), plain("g")}, "(none)"},
  });
  // Catastrophic backtracking ends at the match limit with no value instead of running on.
  const std::string text(40, 'a');
  // The final "b" rules out a match, but the nested quantifiers can split the 40 letters in about
  // 2^39 ways before that is known. The result must be "(none)" and not "false", because the
  // search was given up and not finished.
  EXPECT_EQ(run(F::Regex, {plain(text + "b"), plain("^(a+)+$")}), "(none)");
  // Here too giving up yields no value; returning the text unchanged would claim that nothing
  // matched.
  EXPECT_EQ(run(F::Replace, {plain(text + "b"), plain("(a+)+$"), plain("")}), "(none)");
  // An over-long pattern is refused before it reaches the engine.
  EXPECT_EQ(run(F::Regex, {plain("a"), plain(std::string(kMaxRegexPatternBytes + 1, 'a'))}),
            "(none)");
  // Text that is not valid UTF-8 is searched, not refused.
  EXPECT_EQ(run(F::Regex, {plain("a\xFF" "b"), plain("b")}), "true^^boolean");
}

// Halves round towards positive infinity: 2.5 gives 3 and -2.5 gives -2, while -2.6 gives -3.
// Whole decimals are written with ".0", and floats and doubles with an exponent. An integer beyond
// 64 bits is clamped, so ROUND of twenty nines gives 9223372036854775807. An xsd:string is refused
// even if its text is a number.
TEST(NumericFunctions, KeepTheArgumentsDatatype) {
  run_table({
      {F::Abs, {integer("-5")}, "5^^integer"},
      {F::Abs, {decimal("-0.5")}, "0.5^^decimal"},
      {F::Abs, {flt("-2")}, "2E0^^float"},
      {F::Ceil, {decimal("1.2")}, "2.0^^decimal"},
      {F::Ceil, {integer("-1.2")}, "-1^^integer"},
      {F::Round, {dbl("2.5")}, "3E0^^double"},
      {F::Round, {decimal("2.5")}, "3.0^^decimal"},
      {F::Round, {decimal("-2.5")}, "-2.0^^decimal"},
      {F::Round, {decimal("-2.6")}, "-3.0^^decimal"},
      {F::Round, {integer("99999999999999999999")}, "9223372036854775807^^integer"},
      {F::Floor, {dbl("2.5")}, "2E0^^double"},
      {F::Floor, {decimal("2.7")}, "2.0^^decimal"},
      {F::Floor, {lit("7")}, "(none)"},
      {F::Floor, {iri_term("http://x/")}, "(none)"},
      {F::Floor, {integer("seven")}, "(none)"},
      {F::Abs, {}, "(none)"},
  });
  // RAND has no fixed answer, so many draws are checked against its range. ASSERT ends the test at
  // the first bad draw instead of reporting up to a thousand.
  for (int n = 0; n < 1000; ++n) {
    const auto r = call_builtin(F::Rand, {}, thread_function_state());
    const auto& literal = std::get<algebra::PatternLiteral>(*r);
    const double v = *read_float(literal.value);
    // The range is half open: 0 may occur, 1 may not.
    ASSERT_TRUE(v >= 0 && v < 1) << literal.value;
    ASSERT_TRUE(literal.value == "0.0E0" || literal.value.find('E') != std::string::npos);
  }
}

// Fields are read from the date-time as written, without a shift to UTC. 2024-01-01T00:30:00+01:00
// is still 2023 in UTC, yet YEAR gives 2024. Without a zone TIMEZONE gives no value but TZ gives
// an empty string. Dates that do not exist, such as 30 February, and trailing characters are
// refused.
TEST(DateTimeFunctions, FieldsZonesAndAdjust) {
  const auto zoned = datetime("2011-01-10T14:45:13.815-05:00");
  const auto unzoned = datetime("2024-05-01T10:20:30");
  // ADJUST keeps the instant when the value has a zone: 10:00+02:00 is 08:00 UTC, hence 13:00 at
  // +05:00. A value without a zone just receives the new one, its clock time unchanged, and
  // leaving out the zone argument drops the zone and keeps the clock time. A UTC result is written
  // "+00:00", not "Z", and the fraction .5 becomes .500.
  run_table({
      {F::Hours, {zoned}, "14^^integer"},
      {F::Minutes, {zoned}, "45^^integer"},
      {F::Seconds, {zoned}, "13.815^^decimal"},
      {F::Timezone, {zoned}, "-PT5H^^dayTimeDuration"},
      {F::Tz, {zoned}, "-05:00^^string"},
      {F::Day, {zoned}, "10^^integer"},
      {F::Year, {zoned}, "2011^^integer"},
      {F::Month, {zoned}, "1^^integer"},
      {F::Year, {datetime("2024-01-01T00:30:00+01:00")}, "2024^^integer"},
      {F::Seconds, {unzoned}, "30.0^^decimal"},
      {F::Timezone, {unzoned}, "(none)"},
      {F::Tz, {unzoned}, "^^string"},
      {F::Tz, {datetime("2020-01-01T00:00:00Z")}, "Z^^string"},
      {F::Tz, {datetime("2020-01-01T00:00:00+00:00")}, "Z^^string"},
      {F::Timezone, {datetime("2020-01-01T00:00:00Z")}, "PT0S^^dayTimeDuration"},
      {F::Timezone, {datetime("2020-01-01T00:00:00-05:30")}, "-PT5H30M^^dayTimeDuration"},
      {F::Timezone, {datetime("2020-01-01T00:30:00+02:00")}, "PT2H^^dayTimeDuration"},
      {F::Hours, {datetime("2020-01-01T00:30:00+02:00")}, "0^^integer"},
      {F::Year, {lit("2020-01-01T00:00:00Z")}, "(none)"},
      {F::Year, {lit("2020-01-01", "http://www.w3.org/2001/XMLSchema#date")}, "(none)"},
      {F::Year, {datetime("2020-01-01")}, "(none)"},
      {F::Year, {datetime("2020-01-01T00:00:00Zx")}, "(none)"},
      {F::Year, {datetime("2020-02-30T00:00:00")}, "(none)"},
      {F::Year, {datetime("-0044-03-15T12:00:00")}, "-44^^integer"},
      {F::Adjust, {datetime("2024-01-01T10:00:00+02:00"), plain("+05:00")},
       "2024-01-01T13:00:00+05:00^^dateTime"},
      {F::Adjust, {datetime("2024-01-01T10:00:00+02:00")}, "2024-01-01T10:00:00^^dateTime"},
      {F::Adjust, {datetime("2020-01-01T10:00:00+02:00"), plain("Z")},
       "2020-01-01T08:00:00+00:00^^dateTime"},
      {F::Adjust, {datetime("2020-01-01T10:00:00+02:00"), plain("-05:00")},
       "2020-01-01T03:00:00-05:00^^dateTime"},
      {F::Adjust, {datetime("2020-01-01T10:00:00"), plain("+01:30")},
       "2020-01-01T10:00:00+01:30^^dateTime"},
      {F::Adjust, {datetime("2020-01-01T01:00:00.5+02:00"), plain("z")},
       "2019-12-31T23:00:00.500+00:00^^dateTime"},
      {F::Adjust, {datetime("2020-01-01T10:00:00"), plain("+25:00")}, "(none)"},
      {F::Adjust, {datetime("2020-01-01T10:00:00"), plain("UTC")}, "(none)"},
      {F::Adjust, {datetime("2020-01-01T10:00:00"), plain("+23:59")},
       "2020-01-01T10:00:00+23:59^^dateTime"},
  });
  // The current time cannot be compared with a fixed text, so its form is checked: UTC written as
  // "+00:00", and either no fraction or one of 3, 6 or 9 digits.
  const auto now = call_builtin(F::Now, {}, thread_function_state());
  const auto& text = std::get<algebra::PatternLiteral>(*now).value;
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << text;
  // The text must also be readable by the executor's own parser, or NOW could not be passed on to
  // functions such as YEAR.
  EXPECT_TRUE(parse_xsd_datetime(*now).has_value());
}

// A prefixed name counts as an IRI for isIRI and may serve as a datatype, but STR gives no value
// for it because its full text is not known. STRLANG replaces a datatype but refuses a literal
// that already has a tag. sameTerm compares written forms, so "1" and "01" differ. isNumeric asks
// whether the text reads as a number under a numeric datatype, so integer("1.5") passes and
// dbl("abc") does not.
TEST(TermFunctions, AccessorsConstructorsAndTests) {
  // The keyword `a` must behave like the full rdf:type IRI it stands for, both in STR and as a
  // datatype.
  const TermPattern a(algebra::RdfType{});
  // Subject, predicate and object have different kinds, so an accessor that returned the wrong
  // part would show.
  const TermPattern triple(algebra::TripleTerm{plain("s"), iri_term("http://p/"), integer("1")});
  run_table({
      {F::Str, {a}, std::string(vocab::kRdfType) + "^^string"},
      {F::Str, {prefixed("ex", "a")}, "(none)"},
      {F::Str, {bnode("b")}, "(none)"},
      {F::Str, {integer("1"), plain("ignored")}, "1^^string"},
      {F::Str, {}, "(none)"},
      {F::Lang, {plain("x")}, "^^string"},
      {F::LangDir, {en("x")}, "^^string"},
      {F::LangDir, {tagged("x", "ar", algebra::BaseDirection::Rtl)}, "rtl^^string"},
      {F::Datatype, {integer("1")}, "<" + std::string(vocab::kXsdInteger) + ">"},
      {F::Datatype, {en("x")}, "<" + std::string(vocab::kRdfLangString) + ">"},
      {F::Datatype, {tagged("x", "en", algebra::BaseDirection::Rtl)},
       "<" + std::string(vocab::kRdfDirLangString) + ">"},
      {F::Datatype, {plain("x")}, "<" + std::string(vocab::kXsdString) + ">"},
      {F::Iri, {plain("not an iri")}, "(none)"},
      {F::Iri, {plain("http://example.org/a")}, "<http://example.org/a>"},
      {F::Iri, {iri_term("http://example.org/a")}, "<http://example.org/a>"},
      {F::StrLang, {en("abc"), plain("fr")}, "(none)"},
      {F::StrLang, {plain("abc"), plain("EN")}, "abc@EN"},
      {F::StrLang, {integer("1"), plain("en")}, "1@en"},
      // Tags that could break out of a written literal are refused.
      {F::StrLang, {plain("abc"), plain("en .\n<x> <y> <z>")}, "(none)"},
      {F::StrLang, {plain("abc"), plain("")}, "(none)"},
      {F::StrLangDir, {plain("abc"), plain("en"), plain("LTR")}, "(none)"},
      {F::StrLangDir, {plain("abc"), plain("en"), plain("ltr")}, "abc@en--ltr"},
      {F::StrDt, {integer("1"), iri_term(vocab::kXsdString)}, "1^^string"},
      {F::StrDt, {plain("1"), a}, "1^^http://www.w3.org/1999/02/22-rdf-syntax-ns#type"},
      {F::StrDt, {plain("1"), prefixed("xsd", "int")}, "1^^prefixed"},
      {F::StrDt, {plain("1"), plain("x")}, "(none)"},
      {F::SameTerm, {integer("1"), integer("01")}, "false^^boolean"},
      {F::IsIri, {a}, "true^^boolean"},
      {F::IsIri, {prefixed("ex", "a")}, "true^^boolean"},
      {F::IsBlank, {bnode("x")}, "true^^boolean"},
      {F::IsLiteral, {TermPattern(algebra::TermList{})}, "false^^boolean"},
      {F::IsLiteral, {plain("x")}, "true^^boolean"},
      {F::IsNumeric, {integer("1.5")}, "true^^boolean"},
      {F::IsNumeric, {lit("12")}, "false^^boolean"},
      {F::IsNumeric, {dbl("abc")}, "false^^boolean"},
      {F::HasLang, {iri_term("http://x/")}, "false^^boolean"},
      {F::HasLang, {std::nullopt}, "(none)"},
      {F::HasLangDir, {tagged("x", "en", algebra::BaseDirection::Ltr)}, "true^^boolean"},
      {F::Subject, {iri_term("http://x/")}, "(none)"},
      {F::Subject, {triple}, "s"},
      {F::Object, {triple}, "1^^integer"},
      {F::IsTriple, {triple}, "true^^boolean"},
      {F::Triple, {integer("1"), iri_term("http://p/"), plain("o")}, "triple"},
  });
}

TEST(IdentifierFunctions, UuidsAndBlankNodes) {
  const auto uuid = run(F::Uuid, {});
  // The fixed 4 is the UUID version for random identifiers, and the digit from 8, 9, a or b
  // carries the standard variant bits.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}>")))
      << uuid;
  // Two calls in one state must differ, as a value cached for the state would be wrong here.
  EXPECT_NE(run(F::StrUuid, {}), run(F::StrUuid, {}));
  const auto plain_label = run(F::Bnode, {});
  EXPECT_TRUE(plain_label.starts_with("_:b_")) << plain_label;
  // BNODE(text): the label holds a salted digest, never the text.
  FunctionState query;
  const std::vector<std::optional<TermPattern>> args = {plain("x y> <z")};
  const auto first = show(call_builtin(F::Bnode, args, query));
  const auto second = show(call_builtin(F::Bnode, args, query));
  // Equal arguments in one state still give different nodes, through the last part of the label.
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, std::regex("_:b_[0-9a-f]{32}_[0-9a-f-]{36}"))) << first;
  // The first 37 characters are "_:b_" (4), the digest (32) and the underscore after it (1). They
  // agree because text and state are the same; the 36 characters that follow tell the two nodes
  // apart.
  EXPECT_EQ(first.substr(0, 37), second.substr(0, 37));
  FunctionState other_query;
  // The same text under another state gives another digest, so the salt belongs to the state and
  // labels cannot be matched across states.
  EXPECT_NE(show(call_builtin(F::Bnode, args, other_query)).substr(0, 37), first.substr(0, 37));
  EXPECT_EQ(run(F::Bnode, {iri_term("http://x/")}), "(none)");
}

// Digests against the openssl command line, the empty text included.
TEST(HashFunctions, AgreeWithOpenssl) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  const std::pair<F, const char*> kinds[] = {
      {F::Md5, "md5"}, {F::Sha1, "sha1"}, {F::Sha256, "sha256"}, {F::Sha384, "sha384"},
      {F::Sha512, "sha512"}};
  // Each text is placed between single quotes in a shell command, so a text added here must not
  // contain a single quote.
  for (const std::string& text : std::vector<std::string>{"", "abc", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", std::string(1000, 'x')}) {
    for (const auto& [function, name] : kinds) {
      // printf '%s' adds no newline, which would change the digest, and -r puts the digest first
      // on the line, followed by a space.
      const std::string command =
          "printf '%s' '" + text + "' | openssl dgst -" + name + " -r";
      std::string out;
      // If the pipe cannot be opened, `out` stays empty and the comparison below fails instead of
      // passing unnoticed.
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
      }
      const std::string expected = out.substr(0, out.find(' '));
      // The argument is tagged while openssl sees bare bytes, so the tag must not enter the
      // digest, and the result must be an xsd:string without the tag.
      EXPECT_EQ(run(function, {tagged(text, "en")}), expected + "^^string") << name;
    }
  }
  EXPECT_EQ(run(F::Md5, {iri_term("http://x/")}), "(none)");
}

// ENCODE_FOR_URI, UCASE and LCASE against python3's urllib.parse.quote and str.upper/lower.
TEST(StringFunctions, AgreeWithPython) {
  const auto python = find_python();
  if (!python) GTEST_SKIP() << "python3 not installed";
  const std::vector<std::string> texts = {
      "hello world", "Stra\xC3\x9F" "e", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91",
      "\xC4\xB0stanbul", "a/b?c=d&e#f", "~-._ !*'()", "\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xEF\xAC\x81", "MIXED case \xC3\x89t\xC3\xA9", "\xC7\x85", ""};
  std::ostringstream input;
  for (const auto& t : texts) {
    // The byte must be unsigned: a negative char would be widened before printing, and 0xC3 would
    // start with "ff" instead of giving "c3".
    for (const unsigned char c : t) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      input << hex;
    }
    input << "\n";
  }
  // Texts travel as hex, one per line, so neither side depends on the locale's encoding. The
  // quoted form is plain ASCII without spaces, which lets a space separate the three fields.
  const std::string script = R"(
import sys, urllib.parse
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode('utf-8')
    print(urllib.parse.quote(s, safe='-._~'), s.upper().encode().hex(), s.lower().encode().hex())
)";
  const auto out = run_python(*python, script, input.str());
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  auto unhex = [](const std::string& h) {
    std::string s;
    // Takes two digits at a time; the bound i + 1 < size keeps substr on whole pairs and gives
    // empty text for an empty field.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  // Answers are matched to texts by line order. For the empty text the line holds just separators,
  // so the three extractions leave empty strings, which are the right expectations.
  for (const auto& t : texts) {
    std::string line;
    std::getline(lines, line);
    std::istringstream fields(line);
    std::string quoted, upper, lower;
    fields >> quoted >> upper >> lower;
    // ENCODE_FOR_URI gives an xsd:string, whereas UCASE and LCASE keep the argument's lack of a
    // datatype, hence the suffix here and none below.
    EXPECT_EQ(run(F::EncodeForUri, {plain(t)}), quoted + "^^string") << t;
    EXPECT_EQ(run(F::UCase, {plain(t)}), unhex(upper)) << t;
    EXPECT_EQ(run(F::LCase, {plain(t)}), unhex(lower)) << t;
  }
}

TEST(Dispatch, ArgumentRules) {
  // A failing required argument fails the call; a failing optional one counts as absent;
  // surplus arguments are ignored.
  EXPECT_EQ(run(F::Str, {std::nullopt}), "(none)");
  // The failed length counts as left out, so the substring runs to the end.
  EXPECT_EQ(run(F::Substr, {plain("hello"), integer("2"), std::nullopt}), "ello");
  EXPECT_EQ(run(F::Regex, {plain("ABC"), plain("abc"), std::nullopt}), "false^^boolean");
  // The second argument of sameTerm is required, and leaving it out gives no value, not false.
  EXPECT_EQ(run(F::SameTerm, {plain("a")}), "(none)");
  // Arguments are evaluated through the expression evaluator.
  const Solution row{{"x", plain("abc")}};
  // The qualifier is needed: inside its own initializer the plain name `call` already means this
  // variable, not the builder.
  const auto call = testing::call(F::StrLen, {var("x")});
  EXPECT_EQ(show(evaluate_expression(call, row)), "3^^integer");
  // The row binds just x, so y yields no value and STRLEN loses its required argument.
  EXPECT_EQ(show(evaluate_expression(testing::call(F::StrLen, {var("y")}), row)), "(none)");
}

}  // namespace
}  // namespace zinq::executor

namespace zinq::executor {
namespace {

using namespace testing;

// The XSD constructor casts by the cast table: what each source type gives for each target,
// and the casts the table refuses or whose lexical form the target does not admit.
TEST(XsdCasts, TheCastTable) {
  const std::string x = std::string(vocab::kXsd);
  // `target` is the local name alone; the loop puts the XSD namespace in front of it.
  struct Cast {
    std::string target;
    TermPattern value;
    std::string expected;
  };
  // Casts to integer drop the fraction, so -33.99 gives -33 and -0.5 gives 0, and they keep all
  // digits of twenty nines, where ROUND clamps. A string cast rewrites the integer "013" as "13"
  // but leaves a double's text alone. A double cast normalises, so "-10.2E3" gives -1.02E4. The
  // float nearest to 0.1 is printed with the digits of its double value, 1.0000000149011612E-1.
  const std::vector<Cast> cases = {
      // To xsd:string: IRIs and every literal but tagged ones.
      {"string", iri_term("http://e/a"), "http://e/a^^string"},
      {"string", integer("013"), "13^^string"},
      {"string", dbl("-10.2E3"), "-10.2E3^^string"},
      {"string", lit("true", vocab::kXsdBoolean), "true^^string"},
      {"string", en("chat"), "(none)"},
      {"string", bnode("b"), "(none)"},
      // To xsd:integer: integer texts, truncated numbers, booleans.
      {"integer", plain(" +0013 "), "13^^integer"},
      {"integer", plain("1.5"), "(none)"},
      {"integer", plain("abc"), "(none)"},
      {"integer", decimal("-33.99"), "-33^^integer"},
      {"integer", decimal("-0.5"), "0^^integer"},
      {"integer", dbl("-10.2E3"), "-10200^^integer"},
      {"integer", dbl("INF"), "(none)"},
      {"integer", dbl("NaN"), "(none)"},
      {"integer", lit("true", vocab::kXsdBoolean), "1^^integer"},
      {"integer", datetime("2002-10-10T17:00:00Z"), "(none)"},
      {"integer", iri_term("http://e/a"), "(none)"},
      {"integer", integer("99999999999999999999"), "99999999999999999999^^integer"},
      // To xsd:decimal: decimal texts (no exponent), numbers, booleans.
      {"decimal", plain("+33.3300"), "33.33^^decimal"},
      {"decimal", plain("13"), "13.0^^decimal"},
      {"decimal", plain("-10.2E3"), "(none)"},
      {"decimal", dbl("2.5E0"), "2.5^^decimal"},
      {"decimal", dbl("NaN"), "(none)"},
      {"decimal", lit("false", vocab::kXsdBoolean), "0.0^^decimal"},
      {"decimal", datetime("2002-10-10T17:00:00Z"), "(none)"},
      // To xsd:double and xsd:float: double texts, numbers, booleans.
      {"double", plain("-10.2E3"), "-1.02E4^^double"},
      {"double", plain("INF"), "inf^^double"},
      {"double", plain("1e"), "(none)"},
      {"double", integer("13"), "1.3E1^^double"},
      {"double", lit("true", vocab::kXsdBoolean), "1E0^^double"},
      {"float", decimal("0.1"), "1.0000000149011612E-1^^float"},
      {"float", plain("string"), "(none)"},
      // To xsd:boolean: "true", "false", "1", "0"; numbers by whether they are zero.
      {"boolean", plain("1"), "true^^boolean"},
      {"boolean", plain("yes"), "(none)"},
      {"boolean", integer("0"), "false^^boolean"},
      {"boolean", dbl("NaN"), "false^^boolean"},
      {"boolean", decimal("-2.5"), "true^^boolean"},
      {"boolean", datetime("2002-10-10T17:00:00Z"), "(none)"},
      // To xsd:dateTime: date-time texts and date-times only.
      {"dateTime", plain("2002-10-10T17:00:00Z"), "2002-10-10T17:00:00Z^^dateTime"},
      {"dateTime", plain("2002-10-10"), "(none)"},
      {"dateTime", integer("13"), "(none)"},
      // Ill-typed sources are errors.
      {"string", integer("abc"), "(none)"},
      {"double", lit("x", vocab::kXsdBoolean), "(none)"},
  };
  for (const Cast& c : cases) {
    EXPECT_EQ(show(xsd_cast(x + c.target, c.value)), c.expected)
        << "xsd:" << c.target << "(" << show(c.value) << ")";
  }
  // The two checks mark the border of the cast table: xsd:date is a real XSD type but has no
  // constructor here, although its name begins like that of xsd:dateTime.
  EXPECT_FALSE(is_xsd_constructor(x + "date"));
  EXPECT_TRUE(is_xsd_constructor(x + "dateTime"));
}

}  // namespace
}  // namespace zinq::executor

namespace zinq::executor {
namespace {

using namespace testing;

// REPLACE over many matches: the same answers as one global substitution (empty matches step
// over whole characters), text that is not UTF-8 refused, and a cancelled query's REPLACE
// stopping between matches with no value.
TEST(RegexReplace, ManyMatchesEmptyMatchesAndCancellation) {
  const auto replace = [](std::string text, std::string pattern, std::string with) {
    return show(call_builtin(algebra::BuiltinFunction::Replace,
                             std::vector<std::optional<TermPattern>>{
                                 plain(std::move(text)), plain(std::move(pattern)),
                                 plain(std::move(with))},
                             thread_function_state()));
  };
  // An empty pattern matches before each character and once at the end, four places in "abc".
  EXPECT_EQ(replace("abc", "", "-"), "-a-b-c-");
  // Each character takes two bytes. Stepping one byte after an empty match would put a dash inside
  // a character and break the text.
  EXPECT_EQ(replace("\xC3\xA9\xC3\xA9", "", "-"), "-\xC3\xA9-\xC3\xA9-");
  EXPECT_EQ(replace("\xC3\xA9" "a\xC3\xA9", "a", "x"), "\xC3\xA9x\xC3\xA9");
  // The first match takes all three letters, and then an empty match remains at the end, so the
  // replacement is written twice.
  EXPECT_EQ(replace("aaa", "a*", "<$0>"), "<aaa><>");
  // The lookahead consumes nothing, so the "b" after each insertion must still be copied.
  EXPECT_EQ(replace("abab", "(?=b)", "|"), "a|ba|b");
  // Unlike REGEX, which searches such text, REPLACE gives no value for it.
  EXPECT_EQ(replace("a\xFF" "b", "b", "c"), "(none)");
  EXPECT_EQ(replace("a\xED\xA0\x80", "a", "c"), "(none)");  // a surrogate
  std::string many;
  std::string want;
  // Each "ab" turns into "[b]", so all 5000 matches must be found and the captured group must
  // belong to the current match.
  for (int i = 0; i < 5000; ++i) {
    many += "ab";
    want += "[b]";
  }
  EXPECT_EQ(replace(many, "a(b)", "[$1]"), want);

  runtime::CancellationToken cancel;
  const std::vector<algebra::Expression> arguments = {leaf(plain(many)), leaf(plain("a")),
                                                      leaf(plain("x"))};
  // The context holds a pointer to the token, so the later `cancel()` is seen without building a
  // new context, and the token must outlive it.
  const EvalContext running{.cancel = &cancel};
  // Run before cancelling, this shows that the arguments give a value, so the "(none)" below can
  // be put down to the cancelled token.
  EXPECT_NE(show(apply_builtin_function(algebra::BuiltinFunction::Replace, arguments, {}, running)),
            "(none)");
  cancel.cancel();
  EXPECT_EQ(show(apply_builtin_function(algebra::BuiltinFunction::Replace, arguments, {}, running)),
            "(none)");
}

}  // namespace
}  // namespace zinq::executor
