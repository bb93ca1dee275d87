#include "zinq/client_quic/explain.hpp"

#include <optional>

#include "zinq/tokenizer/sparql_token_set.hpp"
#include "zinq/tokenizer/tokenize.hpp"

namespace zinq::client_quic {
namespace {

// The first token that names the query form (SELECT, ASK, CONSTRUCT or DESCRIBE), or none when
// the text does not tokenize or holds no such token.
std::optional<tokenizer::Token<tokenizer::SparqlTokenKind>> first_form_token(std::string_view query) {
  using tokenizer::SparqlTokenKind;
  auto tokens = tokenizer::tokenize<tokenizer::SparqlTokenSet>(query);
  if (!tokens) return std::nullopt;
  for (const auto& token : *tokens) {
    if (token.kind == SparqlTokenKind::Select || token.kind == SparqlTokenKind::Ask ||
        token.kind == SparqlTokenKind::Construct || token.kind == SparqlTokenKind::Describe) {
      return token;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string explain_query_text(std::string_view query) {
  const auto form = first_form_token(query);
  const std::size_t at = form ? form->start : 0;
  std::string out;
  out.reserve(query.size() + 8);
  out.append(query.substr(0, at));
  out += "EXPLAIN ";
  out.append(query.substr(at));
  return out;
}

bool is_graph_query(std::string_view query) {
  using tokenizer::SparqlTokenKind;
  const auto form = first_form_token(query);
  return form && (form->kind == SparqlTokenKind::Construct || form->kind == SparqlTokenKind::Describe);
}

}  // namespace zinq::client_quic
