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

}  // namespace zinq::client_quic
