// The query phase of a benchmark run: every query of the list once, in list order, each shown
// (formatted when it is SPARQL that parses), explained first when it is SPARQL, then timed from
// the moment it is sent until its last row is decoded. One loop per transport and language;
// none fails as a whole: a failed query is a result with its error text and the time it took.
//
// The progress lines go to `err` (standard error in a run), so that standard output can carry
// the Markdown report alone.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <zinq/bench/query_sets.hpp>
#include <zinq/bench/report.hpp>

namespace zinq::client_quic {
class QuicClient;
}
namespace zinq::client_http {
struct HttpClient;
}

namespace zinq::bench {

// "  ── {name} " and forty-two "─".
[[nodiscard]] std::string query_section_line(std::string_view name);
// Each line of `text` indented by four spaces: lines split at LF, a CR before it dropped, no
// line after a final LF, an empty line as four spaces alone.
[[nodiscard]] std::string indented_lines(std::string_view text);
// The text shown for a SPARQL query: its formatted form when it parses, else the text itself.
[[nodiscard]] std::string sparql_display_text(std::string_view query);
// "    {rows} rows in {s:.3}s" or "    ERROR in {s:.3}s: {error}".
[[nodiscard]] std::string query_outcome_line(const QueryRunResult& result);

[[nodiscard]] asio::awaitable<std::vector<QueryRunResult>> run_quic_sparql_queries(
    const std::vector<BenchQuery>& queries, client_quic::QuicClient& client, std::FILE* err);
[[nodiscard]] asio::awaitable<std::vector<QueryRunResult>> run_quic_cypher_queries(
    const std::vector<BenchQuery>& queries, client_quic::QuicClient& client, std::FILE* err);
[[nodiscard]] asio::awaitable<std::vector<QueryRunResult>> run_http_sparql_queries(
    const std::vector<BenchQuery>& queries, const client_http::HttpClient& client,
    std::FILE* err);
[[nodiscard]] asio::awaitable<std::vector<QueryRunResult>> run_http_cypher_queries(
    const std::vector<BenchQuery>& queries, const client_http::HttpClient& client,
    std::FILE* err);

}  // namespace zinq::bench
