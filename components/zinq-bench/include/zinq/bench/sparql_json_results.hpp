// The decoding of a whole HTTP answer body in the W3C SPARQL 1.1 Query Results JSON Format into
// a select result (variables and rows) or a boolean.
//
// A document with "boolean" is a boolean result whatever else it holds. Otherwise every term
// of every binding is converted: "uri" to a checked IRI, "literal" to a literal with its
// language tag (preferred) or datatype, "bnode" to a blank node; the first term that fails ends
// the decoding and no rows are returned. Error texts: "Invalid JSON response: " and the
// reader's description (not JSON, or not of the document's shape), "Invalid IRI: " and the
// value, "Unknown term type: " and the type.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zinq/rdf_model/rdf_triple.hpp>

namespace zinq::bench {

// One solution: the variables it binds and their terms; a variable not in the map is unbound.
using SparqlJsonRow = std::map<std::string, rdf_model::RdfObject, std::less<>>;

struct SparqlSelectResult {
  std::vector<std::string> variables;  // in the order of head.vars; empty without them
  std::vector<SparqlJsonRow> rows;     // in document order
  friend bool operator==(const SparqlSelectResult&, const SparqlSelectResult&) = default;
};

using SparqlJsonResult = std::variant<SparqlSelectResult, bool>;

[[nodiscard]] std::expected<SparqlJsonResult, std::string> parse_sparql_json_results(
    std::string_view body);

}  // namespace zinq::bench
