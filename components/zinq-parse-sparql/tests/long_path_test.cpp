// Long flat chains of "|" and "/" in a property path. The parser keeps a chain flat, but the
// statement model nests it one level per operator, so a chain is as deep as it is long: a long
// chain must get the nesting error, a short one must lower to the whole chain.
#include <zinq/parse_sparql/parse_sparql.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <zinq/parse_sparql/model/model_text.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>

namespace zinq::parse_sparql {
namespace {

// `count` copies of `operand` joined by `separator`, as the verb of one triple pattern.
std::string chain_query(std::string_view operand, std::string_view separator, std::size_t count) {
  std::string text = "SELECT * { ?s ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += separator;
    text += operand;
  }
  text += " ?o }";
  return text;
}

std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

struct Chain {
  std::string_view operand;
  std::string_view separator;
  std::string_view node;  // what each separator lowers to in the model text
};

constexpr Chain kChains[] = {
    {"<urn:p>", "|", "Alt("},
    {"<urn:p>", "/", "Seq("},
    {"^<urn:p>", "/", "Seq("},
    {"<urn:p>*", "|", "Alt("},
    {"(<urn:p>|<urn:q>)", "/", "Seq("},
    {"<urn:p>/<urn:q>", "|", "Alt("},
};

// A hundred thousand operands (ten thousand for the compound ones): one nesting error from the
// parser, no stack overflow and no quadratic lowering.
TEST(LongPaths, VeryLongChainsGetTheNestingError) {
  for (const Chain& c : kChains) {
    const bool plain = c.operand == "<urn:p>";
    const std::string text = chain_query(c.operand, c.separator, plain ? 100'000 : 10'000);
    const auto root = parse_sparql_syntax(text);
    ASSERT_FALSE(root) << c.operand << c.separator;
    const auto* error = root.error().get_if<tokenizer::UnexpectedToken>();
    ASSERT_NE(error, nullptr) << c.operand << c.separator << ": " << root.error().diagnostic();
    EXPECT_EQ(error->expected, kNestingExpected);

    const auto statement = parse_sparql(text);
    ASSERT_FALSE(statement);
    EXPECT_NE(statement.error().find(kNestingExpected), std::string::npos) << statement.error();
  }
}

// Below the cap a chain lowers completely: every separator becomes one node of the model.
TEST(LongPaths, ChainsBelowTheCapLowerWhole) {
  constexpr std::size_t kOperands = 100;
  for (const Chain& c : kChains) {
    const auto statement = parse_sparql(chain_query(c.operand, c.separator, kOperands));
    ASSERT_TRUE(statement) << c.operand << c.separator << ": " << statement.error();
    const std::string text = model::statement_text(*statement);
    // Operands hold only the other operator, so this chain's nodes are exactly its separators.
    EXPECT_EQ(occurrences(text, c.node), kOperands - 1) << c.operand << c.separator;
    EXPECT_EQ(occurrences(text, "<urn:p>"), kOperands) << c.operand << c.separator;
  }
}

}  // namespace
}  // namespace zinq::parse_sparql
