#pragma once
// The EXPLAIN form of a query: "EXPLAIN " in front of the first SELECT, ASK, CONSTRUCT or
// DESCRIBE keyword, found as a keyword token (so never inside a name, an IRI, a literal or a
// comment); a text without one (or one that does not tokenize) gets it in front. Found the same
// way, that first keyword tells whether the answer is a graph (CONSTRUCT, DESCRIBE).

#include <string>
#include <string_view>

namespace zinq::client_quic {

[[nodiscard]] std::string explain_query_text(std::string_view query);
// The same, under the name the statement client uses.
[[nodiscard]] inline std::string insert_explain_keyword(std::string_view query) {
  return explain_query_text(query);
}

// True when the query's form (its first SELECT, ASK, CONSTRUCT or DESCRIBE keyword) is
// CONSTRUCT or DESCRIBE; false for the other forms and for a text that does not tokenize.
[[nodiscard]] bool is_graph_query(std::string_view query);

}  // namespace zinq::client_quic
