// Properties over generated texts, for all three token sets:
// - tokens and error spans follow one another without gaps and concatenate back to the input;
// - a successful tokenize returns exactly those tokens (trivia included);
// - the hints a cursor keeps between calls never change a token: lexing with a fresh cursor for
//   every call gives the same result.
#include <zinq/tokenizer/tokenize.hpp>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zinq/tokenizer/cypher_token_set.hpp>
#include <zinq/tokenizer/gql_token_set.hpp>
#include <zinq/tokenizer/sparql_token_set.hpp>

#include "lex_test_util.hpp"

namespace zinq::tokenizer {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Random valid UTF-8, weighted towards ASCII and the characters the lexers treat specially.
std::string random_utf8(std::mt19937& rng, std::size_t length) {
  static constexpr char32_t kSpecial[] = {0xB7,   0xA0, 0x17F, 0x212A, 0x2122, 0x300,   0x203F,
                                          0xFEFF, 0xE9, 0x130, 0x131,  0xDF,   0x1F600, 0xFF33};
  std::uniform_int_distribution<int> pick(0, 99);
  std::string out;
  while (out.size() < length) {
    const int p = pick(rng);
    char32_t c = 0;
    if (p < 70) {
      c = std::uniform_int_distribution<char32_t>(0x20, 0x7E)(rng);
    } else if (p < 78) {
      c = U" \t\r\n"[pick(rng) % 4];
    } else if (p < 80) {
      c = std::uniform_int_distribution<char32_t>(0, 0x1F)(rng);
    } else if (p < 90) {
      c = kSpecial[pick(rng) % std::size(kSpecial)];
    } else {
      do {
        c = std::uniform_int_distribution<char32_t>(0x80, 0x10FFFF)(rng);
      } while (c >= 0xD800 && c <= 0xDFFF);
    }
    append_utf8(out, c);
  }
  return out;
}

// Texts glued from fragments that open, close and run on into one another.
std::string random_fragments(std::mt19937& rng, std::size_t count) {
  static const std::vector<std::string> kFragments = {
      "SELECT",   "select",   "a",      "A",   "ab", "STR", "STRLEN", "\xC5\xBF", "\xE2\x84\xAA",
      "MATCH",    "ex:",      ":",      "_:",  "_",  "?x",  "$",      "@en",      "-",
      ".",        "..",       "/*",     "*/",  "*",  "/",   "//",     "#",        "'",
      "\"",       "'''",      "\"\"\"", "`",   "\\", "\n",  " ",      "<",        ">",
      "<=",       "=~",       "1",      "1.5", "e",  "E+",  "%",      "+",        "\xC3\xA9",
      "\xC2\xB7", "\xC2\xA0", "{",      "|",   "}",  "~",   "\x80",   "\xC3",
  };
  std::uniform_int_distribution<std::size_t> pick(0, kFragments.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kFragments[pick(rng)];
  return out;
}

template <TokenSet Set>
void check_properties(const std::string& text) {
  using testing::lex_all;
  const std::vector<testing::Lexed> lexed = lex_all<Set>(text);
  std::string joined;
  bool any_error = false;
  for (const testing::Lexed& l : lexed) {
    ASSERT_NE(l.code, -2) << "no progress in: " << text;
    joined += l.text;
    any_error = any_error || l.code == testing::kErr;
  }
  ASSERT_EQ(joined, text);
  ASSERT_EQ(lex_all<Set>(text, /*fresh_cursor=*/true), lexed) << "hints changed a token: " << text;

  const auto result = tokenize<Set>(text);
  ASSERT_EQ(result.has_value(), !any_error) << text;
  if (!result) return;
  ASSERT_EQ(result->size(), lexed.size());
  for (std::size_t i = 0; i < lexed.size(); ++i) {
    const Token<typename Set::Kind>& token = (*result)[i];
    ASSERT_EQ(static_cast<int>(token.kind), lexed[i].code);
    ASSERT_EQ(token.text, lexed[i].text);
    ASSERT_EQ(token.text, std::string_view(text).substr(token.start, token.end - token.start));
  }
}

template <TokenSet Set>
void run_properties(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; ++i) {
    check_properties<Set>(random_utf8(rng, 1 + static_cast<std::size_t>(i) % 120));
    check_properties<Set>(random_fragments(rng, 1 + static_cast<std::size_t>(i) % 40));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TokenizeProperties, Sparql) { run_properties<SparqlTokenSet>(1); }
TEST(TokenizeProperties, Gql) { run_properties<GqlTokenSet>(2); }
TEST(TokenizeProperties, Cypher) { run_properties<CypherTokenSet>(3); }

// Fragments without error characters, so that tokenize succeeds and its token list is checked.
TEST(TokenizeProperties, SuccessfulRunsConcatenateBack) {
  const std::string text =
      "PREFIX ex: <http://example/>\nSELECT ?s (COUNT(*) AS ?n) WHERE { ?s a ex:C. "
      "?s ex:p \"x\"@en, '''long\nstring''', 1.5e3, _:b1. FILTER(?n >= 2 && !BOUND(?z)) } "
      "# comment\r\nGROUP BY ?s ORDER BY DESC(?n) LIMIT 10";
  const auto tokens = tokenize<SparqlTokenSet>(text);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().diagnostic();
  std::string joined;
  for (const auto& t : *tokens) joined += t.text;
  EXPECT_EQ(joined, text);
  check_properties<SparqlTokenSet>(text);
}

}  // namespace
}  // namespace zinq::tokenizer
