// The corpus for scripts/cypher_antlr4_oracle.js: generated Cypher queries that parse_cypher
// accepts, one a line as "accept\t<query>", then texts it refuses as "refuse\t<text>". Exits 1
// when parse_cypher does not give the verdict a line claims. Built by hand, not by the tree's
// build (paths from the source root, <build> the build folder):
//   g++ -std=c++2b -I components/zinq-parse-gql/tests -I components/zinq-parse-cypher/include \
//     -I components/zinq-algebra-lpg/include -I components/zinq-tokenizer/include \
//     components/zinq-parse-gql/scripts/lpg_corpus.cpp \
//     <build>/components/zinq-parse-cypher/libzinq_parse_cypher.a \
//     <build>/components/zinq-algebra-lpg/libzinq_algebra_lpg.a \
//     <build>/components/zinq-tokenizer/libzinq_tokenizer.a -licuuc -o /tmp/lpg_corpus
//   /tmp/lpg_corpus [COUNT [SEED]]
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <zinq/parse_cypher/parse_cypher.hpp>

#include "query_generator.hpp"

namespace {

// Texts that are not Cypher at all; both parsers must refuse them.
constexpr std::string_view kRefused[] = {
    "MATCH (n",
    "MATCH (n) RETURN",
    "MATCH (a)-[r](b) RETURN a",
    "MATCH (a)-[r x]->(b) RETURN a",
    "MATCH (n) WHERE RETURN n",
    "RETURN [1, 2",
    "RETURN (1 + 2",
    "MATCH (n) RETURN n ORDER n",
    "MATCH (n) RETURN n AS",
    "MATCH (n:) RETURN n",
    "MATCH (n) RETURN n LIMIT",
    "RETURN 1 +",
    "MATCH (a)-[:]->(b) RETURN a",
    "MATCH RETURN n",
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261219;
  zinq::lpg_testing::QueryGenerator generator(seed);
  int written = 0;
  while (written < count) {
    const std::string query = generator.next().cypher;
    // The oracle's grammar predates EXISTS subqueries.
    if (query.find("EXISTS {") != std::string::npos) continue;
    auto parsed = zinq::parse_cypher::parse_cypher(query);
    if (!parsed) {
      std::cerr << "refused a generated query: " << query << "\n" << parsed.error() << "\n";
      return 1;
    }
    std::cout << "accept\t" << query << '\n';
    ++written;
  }
  for (const std::string_view text : kRefused) {
    if (zinq::parse_cypher::parse_cypher(text)) {
      std::cerr << "accepted a broken text: " << text << "\n";
      return 1;
    }
    std::cout << "refuse\t" << text << '\n';
  }
  return 0;
}
