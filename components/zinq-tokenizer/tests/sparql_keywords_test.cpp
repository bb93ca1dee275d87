// SPARQL keywords: spelling, case, long s and Kelvin sign, and the fallbacks of words that run
// on past a keyword or complete none.
#include <zinq/tokenizer/sparql_token_set.hpp>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lex_test_util.hpp"

namespace zinq::tokenizer::sparql_keywords_test {
namespace {

using testing::kErr;
using testing::Lexed;
using K = SparqlTokenKind;

// One cursor is reused across the whole text here, so hints kept from one token are in play when
// the next one is lexed.
std::vector<Lexed> lex(std::string_view text) { return testing::lex_all<SparqlTokenSet>(text); }

// The spelling of a keyword kind, from its display text "'SELECT'".
std::string spelling(int kind) {
  // The display text carries one quote character at each end, so an eight-character text yields
  // the six characters from index 1. A description without such quotes would lose real letters
  // here.
  const std::string_view d = sparql_token_description(static_cast<K>(kind));
  return std::string(d.substr(1, d.size() - 2));
}

// Each spelling has to come back as exactly one token that covers the whole text, so a keyword
// that splits or matches short fails as well as one with the wrong kind.
TEST(SparqlKeywords, EveryKeywordInEveryCase) {
  // The loop relies on kinds 0 to 123 being the keywords, numbered without gaps. The bound is
  // written out, so it has to move when a keyword is added or the enum is reordered; otherwise a
  // new keyword goes untested or a non-keyword is taken for one.
  for (int kind = 0; kind <= 123; ++kind) {
    const std::string display = spelling(kind);
    std::string upper = display, lower = display, mixed = display;
    for (std::size_t i = 0; i < display.size(); ++i) {
      // std::toupper and std::tolower are undefined for negative arguments other than EOF, which a
      // plain char can produce, hence the cast.
      const auto c = static_cast<unsigned char>(display[i]);
      upper[i] = static_cast<char>(std::toupper(c));
      lower[i] = static_cast<char>(std::tolower(c));
      // Case alternates by index, and digits and underscores count as positions too: GROUP_CONCAT
      // becomes GrOuP_CoNcAt.
      mixed[i] = static_cast<char>(i % 2 == 0 ? std::toupper(c) : std::tolower(c));
    }
    for (const std::string& text : {display, upper, lower, mixed}) {
      // For this kind both the upper and the mixed variant are "A", because index 0 is
      // upper-cased, so both are skipped while the lower-case form is still checked.
      if (kind == static_cast<int>(K::A) && text == "A") continue;  // "a" is lower case only
      EXPECT_EQ(lex(text), (std::vector<Lexed>{{kind, text}})) << text;
    }
  }
}

// U+017F and U+212A fold to s and k in Unicode case folding, so a case-insensitive match has to
// accept them although they take two and three bytes.
TEST(SparqlKeywords, LongSAndKelvinSignStandForSAndK) {
  const std::string long_s = "\xC5\xBF", kelvin = "\xE2\x84\xAA";
  const std::pair<std::string, K> cases[] = {
      {long_s + "ELECT", K::Select},
      {"UCA" + long_s + "E", K::Ucase},
      {"ME" + long_s + long_s + "AGE", K::Message},
      {"AS" + kelvin, K::Ask},
      {"isBlan" + kelvin, K::IsBlank},
      {"a" + long_s + "k", K::Ask},
  };
  // The expected text is the input itself: the token keeps the original bytes and is not rewritten
  // to ASCII letters.
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(lex(text), (std::vector<Lexed>{{kind, text}})) << text;
  // The long s takes two bytes and ELECT five, so the span is 7 bytes for 6 characters.
  EXPECT_EQ(lex(long_s + "ELECT").front().text.size(), 7u);
}

// Characters that merely resemble or case-map to a letter must not complete a keyword: dotted
// capital I, dotless i, fullwidth S and sharp s. The literals are split because a hex escape takes
// in every hex digit that follows, so F or E directly after it would become part of the escape.
TEST(SparqlKeywords, NoOtherCharacterStandsForALetter) {
  for (const std::string text : {"\xC4\xB0"
                                 "F",
                                 "\xC4\xB1"
                                 "F",
                                 "\xEF\xBC\xB3"
                                 "ELECT",
                                 "\xC3\x9F"
                                 "ELECT"}) {
    EXPECT_EQ(lex(text), (std::vector<Lexed>{{kErr, text}})) << text;
  }
}

// The longest keyword at the start of a word is taken and lexing resumes right behind it, with no
// word boundary required. STRSTARTSWITH therefore gives STRSTARTS and WITH, not STR and a
// remainder. A colon changes the outcome: EXPLAIN:x is one prefixed name, since that match is
// longer than the keyword.
TEST(SparqlKeywords, WordsThatRunOn) {
  const std::vector<std::pair<std::string, std::vector<Lexed>>> cases = {
      {"SELECTX", {{K::Select, "SELECT"}, {kErr, "X"}}},
      {"selected", {{K::Select, "select"}, {kErr, "ed"}}},
      {"selectselect", {{K::Select, "select"}, {K::Select, "select"}}},
      {"ORDERBY", {{K::Order, "ORDER"}, {K::By, "BY"}}},
      {"NOTEXISTS", {{K::Not, "NOT"}, {K::Exists, "EXISTS"}}},
      {"NOTIN", {{K::Not, "NOT"}, {K::In, "IN"}}},
      {"IFNOT", {{K::If, "IF"}, {K::Not, "NOT"}}},
      {"STRSTARTSWITH", {{K::Strstarts, "STRSTARTS"}, {K::With, "WITH"}}},
      {"isIRIs", {{K::IsIri, "isIRI"}, {kErr, "s"}}},
      {"SELECT1", {{K::Select, "SELECT"}, {K::Integer, "1"}}},
      {"SELECT.", {{K::Select, "SELECT"}, {K::OpDot, "."}}},
      {"SELECT-x", {{K::Select, "SELECT"}, {K::OpMinus, "-"}, {kErr, "x"}}},
      {"SELECTa", {{K::Select, "SELECT"}, {K::A, "a"}}},
      {"SELECTASK", {{K::Select, "SELECT"}, {K::Ask, "ASK"}}},
      {"EXPLAINER", {{K::Explain, "EXPLAIN"}, {kErr, "ER"}}},
      {"EXPLAINS", {{K::Explain, "EXPLAIN"}, {kErr, "S"}}},
      {"EXPLAIN:", {{K::PrefixNamespace, "EXPLAIN:"}}},
      {"EXPLAIN:x", {{K::PrefixedName, "EXPLAIN:x"}}},
      {"MD55", {{K::Md5, "MD5"}, {K::Integer, "5"}}},
      {"SHA2567", {{K::Sha256, "SHA256"}, {K::Integer, "7"}}},
      {"TZ1", {{K::Tz, "TZ"}, {K::Integer, "1"}}},
      {"FILTER(", {{K::Filter, "FILTER"}, {K::OpLParen, "("}}},
      {"VALUES{", {{K::Values, "VALUES"}, {K::OpLBrace, "{"}}},
      {"SELECT?x", {{K::Select, "SELECT"}, {K::Variable, "?x"}}},
      {"AS OF", {{K::As, "AS"}, {K::Whitespace, " "}, {kErr, "OF"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lex(text), expected) << text;
}

// When a longer keyword breaks off, the lexer has to return to the end of the last complete one.
// INSER gets as far as the R of INSERT, then falls back to IN and leaves SER as one error span.
// Upper-case A is no such fallback, so AB is a single error while ab gives the keyword a and an
// error b.
TEST(SparqlKeywords, ShorterKeywordsAreTheFallbackOfLongerOnes) {
  const std::vector<std::pair<std::string, std::vector<Lexed>>> cases = {
      {"ab", {{K::A, "a"}, {kErr, "b"}}},
      {"aa", {{K::A, "a"}, {K::A, "a"}}},
      {"aaa", {{K::A, "a"}, {K::A, "a"}, {K::A, "a"}}},
      {"abs", {{K::Abs, "abs"}}},
      {"aBS", {{K::Abs, "aBS"}}},
      {"Abs", {{K::Abs, "Abs"}}},
      {"a1", {{K::A, "a"}, {K::Integer, "1"}}},
      {"a.", {{K::A, "a"}, {K::OpDot, "."}}},
      {"A", {{kErr, "A"}}},
      {"AB", {{kErr, "AB"}}},
      {"ASO", {{K::As, "AS"}, {kErr, "O"}}},
      {"ASOF", {{K::Asof, "ASOF"}}},
      {"DESCR", {{K::Desc, "DESC"}, {kErr, "R"}}},
      {"DATATY", {{K::Data, "DATA"}, {kErr, "TY"}}},
      {"GROUP_CONC", {{K::Group, "GROUP"}, {kErr, "_CONC"}}},
      {"GROUP_", {{K::Group, "GROUP"}, {kErr, "_"}}},
      {"group_concat", {{K::GroupConcat, "group_concat"}}},
      {"INSER", {{K::In, "IN"}, {kErr, "SER"}}},
      {"INT", {{K::In, "IN"}, {kErr, "T"}}},
      {"INS", {{K::In, "IN"}, {kErr, "S"}}},
      {"LANGMATCH", {{K::Lang, "LANG"}, {kErr, "MATCH"}}},
      {"LANGMATCHE", {{K::Lang, "LANG"}, {kErr, "MATCHE"}}},
      {"LANGMAX", {{K::Lang, "LANG"}, {K::Max, "MAX"}}},
      {"MINU", {{K::Min, "MIN"}, {kErr, "U"}}},
      {"MINUTE", {{K::Min, "MIN"}, {kErr, "UTE"}}},
      {"MINUT", {{K::Min, "MIN"}, {kErr, "UT"}}},
      {"STRL ", {{K::Str, "STR"}, {kErr, "L"}, {K::Whitespace, " "}}},
      {"STRAFTE", {{K::Str, "STR"}, {kErr, "AFTE"}}},
      {"STRLE", {{K::Str, "STR"}, {kErr, "LE"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lex(text), expected) << text;
}

// No prefix of these words is a keyword, so there is nothing to fall back to and the whole word is
// one span, digits and underscores included: SHA2 does not split into SHA and an integer.
TEST(SparqlKeywords, UnfinishedKeywordsAreOneError) {
  for (const std::string text :
       {"SELEC", "EXPL", "SHA", "SHA2", "MD", "ENCODE_FOR", "IS", "isBla", "ENTITY", "SEMANTIC"}) {
    EXPECT_EQ(lex(text), (std::vector<Lexed>{{kErr, text}})) << text;
  }
  // The same kind of unfinished word is valid once a colon follows, so the error may be settled
  // only after the rest of the word has been read.
  EXPECT_EQ(lex("SELE:"), (std::vector<Lexed>{{K::PrefixNamespace, "SELE:"}}));
  EXPECT_EQ(lex("SELE:x"), (std::vector<Lexed>{{K::PrefixedName, "SELE:x"}}));
}

}  // namespace
}  // namespace zinq::tokenizer::sparql_keywords_test
