// The benchmark's three built-in query lists: the fourteen LUBM queries in SPARQL, the same
// fourteen in Cypher over the property-graph view of the data, and five SPARQL queries over the
// lubm-star annotations. The runner executes and reports them in list order.
//
// Every text ends its lines with CR LF, the last line included; SPARQL Q1 ends with two further
// empty lines and Q6 with one, and are sent so. Queries that need the subclass closure begin
// with the reasoning directive line "# zinq-reasoner: rdfs" (SPARQL, read by the node as the
// statement's directive) or "// zinq-reasoner: rdfs" (Cypher, the same words as a comment).
// The IRIs are those of the generator: the univ-bench and star namespaces and university 0's
// base IRI come from zinq-test-data's vocabulary, so data and queries cannot drift apart.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <zinq/bench/bench_options.hpp>

namespace zinq::bench {

struct BenchQuery {
  std::string name;  // "Q1" .. "Q14", "S-Q1" .. "S-Q5"
  std::string text;  // as sent to the node
  friend bool operator==(const BenchQuery&, const BenchQuery&) = default;
};

// Q1 to Q14 in SPARQL.
[[nodiscard]] std::vector<BenchQuery> lubm_sparql_queries();
// Q1 to Q14 in Cypher.
[[nodiscard]] std::vector<BenchQuery> lubm_cypher_queries();
// S-Q1 to S-Q5 in SPARQL, over the star annotations.
[[nodiscard]] std::vector<BenchQuery> lubm_star_queries();

// The list of a run: the star list for lubm-star, else the Cypher list for Cypher, else the
// SPARQL list. Option checking refuses Cypher with lubm-star; should that pair arrive anyway the
// answer is an internal error text, and the run stops.
[[nodiscard]] std::expected<std::vector<BenchQuery>, std::string> bench_query_list(
    BenchDataset dataset, BenchLanguage language);

}  // namespace zinq::bench
