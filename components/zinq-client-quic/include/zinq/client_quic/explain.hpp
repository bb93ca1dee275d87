#pragma once
// The EXPLAIN form of a query: "EXPLAIN " in front of the first SELECT, ASK, CONSTRUCT or
// DESCRIBE keyword, found as a keyword token (so never inside a name, an IRI, a literal or a
// comment); a text without one (or one that does not tokenize) gets it in front.

#include <string>
#include <string_view>

namespace zinq::client_quic {

[[nodiscard]] std::string explain_query_text(std::string_view query);
// The same, under the name the statement client uses.
[[nodiscard]] inline std::string insert_explain_keyword(std::string_view query) {
  return explain_query_text(query);
}

}  // namespace zinq::client_quic
