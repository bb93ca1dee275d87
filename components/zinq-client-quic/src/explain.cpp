#include "zinq/client_quic/explain.hpp"

#include "zinq/tokenizer/sparql_token_set.hpp"
#include "zinq/tokenizer/tokenize.hpp"

namespace zinq::client_quic {

std::string explain_query_text(std::string_view query) {
  using tokenizer::SparqlTokenKind;
  std::size_t at = 0;
  if (auto tokens = tokenizer::tokenize<tokenizer::SparqlTokenSet>(query)) {
    for (const auto& token : *tokens) {
      if (token.kind == SparqlTokenKind::Select || token.kind == SparqlTokenKind::Ask ||
          token.kind == SparqlTokenKind::Construct || token.kind == SparqlTokenKind::Describe) {
        at = token.start;
        break;
      }
    }
  }
  std::string out;
  out.reserve(query.size() + 8);
  out.append(query.substr(0, at));
  out += "EXPLAIN ";
  out.append(query.substr(at));
  return out;
}

bool is_graph_query(std::string_view query) {
  using tokenizer::SparqlTokenKind;
  auto tokens = tokenizer::tokenize<tokenizer::SparqlTokenSet>(query);
  if (!tokens) return false;
  for (const auto& token : *tokens) {
    switch (token.kind) {
      case SparqlTokenKind::Select:
      case SparqlTokenKind::Ask: return false;
      case SparqlTokenKind::Construct:
      case SparqlTokenKind::Describe: return true;
      default: break;
    }
  }
  return false;
}

}  // namespace zinq::client_quic
