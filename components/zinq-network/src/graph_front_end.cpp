// The Cypher and GQL front ends the node serves: the text parsed by its language's parser, then
// run by the pipeline's property-graph road over the state the handler has read-locked. The
// vocabulary is the state's own (kept by head), with the entries of the network configuration's
// tables laid over it: labels, property keys and relationship types, in that order, each name
// to an IRI text (an entry that is no IRI is left out).
#include <zinq/algebra_lpg/translate.hpp>
#include <zinq/iri/iri.hpp>
#include <zinq/parse_cypher/parse_cypher.hpp>
#include <zinq/parse_gql/parse_gql.hpp>
#include <zinq/statement_pipeline/lpg_statement.hpp>

#include "zinq/network/statement_handler.hpp"

namespace zinq::network {

namespace {

namespace sp = statement_pipeline;

void lay_over(std::unordered_map<std::string, iri::Iri>& table, const KeyedTextTable& entries) {
  for (const auto& [name, text] : entries) {
    if (auto parsed = iri::Iri::parse(text)) table.insert_or_assign(name, std::move(*parsed));
  }
}

class PreparedLpgStatement final : public PreparedGraphStatement {
 public:
  explicit PreparedLpgStatement(algebra_lpg::LpgQuery query) : query_(std::move(query)) {}

  asio::awaitable<std::expected<sp::QueryOutcome, std::string>> run(
      const storage::StorageContext& context, const LpgTables& tables, bool include_metadata,
      const runtime::CancellationToken& cancellation) override {
    std::shared_ptr<const algebra_lpg::LpgVocabulary> vocabulary =
        co_await sp::state_lpg_vocabulary(context, cancellation);
    if (!tables[0].empty() || !tables[1].empty() || !tables[2].empty()) {
      auto laid = std::make_shared<algebra_lpg::LpgVocabulary>(*vocabulary);
      lay_over(laid->labels, tables[0]);
      lay_over(laid->property_keys, tables[1]);
      lay_over(laid->relationship_types, tables[2]);
      vocabulary = std::move(laid);
    }
    co_return co_await sp::run_lpg_query(query_, *vocabulary, context, include_metadata,
                                         cancellation);
  }

 private:
  algebra_lpg::LpgQuery query_;
};

template <auto Parse>
class LpgFrontEnd final : public GraphFrontEnd {
 public:
  std::expected<std::unique_ptr<PreparedGraphStatement>, std::string> parse(
      std::string_view text) override {
    auto parsed = Parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::make_unique<PreparedLpgStatement>(std::move(*parsed));
  }
};

}  // namespace

std::shared_ptr<GraphFrontEnd> cypher_front_end() {
  return std::make_shared<LpgFrontEnd<&parse_cypher::parse_cypher>>();
}

std::shared_ptr<GraphFrontEnd> gql_front_end() {
  return std::make_shared<LpgFrontEnd<&parse_gql::parse_gql>>();
}

}  // namespace zinq::network
