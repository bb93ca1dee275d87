// The same query written in Cypher and in GQL lowers to the same model, spans aside, over a
// corpus of generated queries; and a table of texts that both languages refuse.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <zinq/algebra_lpg/lpg_json.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>

#include "query_generator.hpp"

namespace zinq::parse_gql {
namespace {

using algebra_lpg::LpgJsonSpans;

// Each round takes one pair from the generator, parses each text with its own front end and
// compares the two models as rendered JSON.
TEST(CypherGqlDifferential, GeneratedQueriesLowerToEqualModels) {
  lpg_testing::QueryGenerator generator(20261219);
  for (int i = 0; i < 3000; ++i) {
    const lpg_testing::QueryPair pair = generator.next();
    auto cypher = parse_cypher::parse_cypher(pair.cypher);
    // ASSERT stops the test here, since dereferencing a result that holds an error further down
    // would be invalid.
    ASSERT_TRUE(cypher.has_value()) << pair.cypher << "\n" << cypher.error();
    auto gql = parse_gql(pair.gql);
    ASSERT_TRUE(gql.has_value()) << pair.gql << "\n" << gql.error();
    // Spans are omitted because the same element can sit at different offsets in the two texts.
    ASSERT_EQ(algebra_lpg::lpg_query_json(*cypher, LpgJsonSpans::Omit),
              algebra_lpg::lpg_query_json(*gql, LpgJsonSpans::Omit))
        << pair.cypher << "\n" << pair.gql;
  }
}

TEST(CypherGqlDifferential, BothRefuseTheseTexts) {
  // 18446744073709551616 is 2^64, one past the unsigned 64-bit range, and 9223372036854775808 is
  // 2^63, one past the signed one.
  const std::string_view texts[] = {
      "",
      "MATCH (n)",
      "MATCH (n) RETURN n UNION MATCH (m) RETURN m",
      "MATCH (n) RETURN n LIMIT 10 SKIP 5",
      "MATCH (n) RETURN n.a.b",
      "MATCH (a) MATCH (b) RETURN a",
      "OPTIONAL MATCH (n) RETURN n",
      "MATCH (a)-[r](b) RETURN a",
      "MATCH (n) RETURN n LIMIT 18446744073709551616",
      "RETURN 9223372036854775808",
      "MATCH (a)-[:A|B]->(b) RETURN a",
      "RETURN $p",
      "RETURN 'x\\q'",
      "MATCH (n) RETURN n; RETURN n",
      "RETURN - -1",
      "RETURN (((1)",
  };
  for (const std::string_view text : texts) {
    // Just the refusal is checked, as the error wording is left open here; EXPECT lets the GQL
    // check run even if this one fails.
    EXPECT_FALSE(parse_cypher::parse_cypher(text).has_value()) << text;
    EXPECT_FALSE(parse_gql(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zinq::parse_gql
