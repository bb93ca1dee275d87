#pragma once
// SPARQL over HTTP: a query posted to the base URL's "/sparql" with its answer read as it
// arrives, the EXPLAIN form's plan text, and the benchmark's loop that prints and times each
// query.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zinq/client_http/client.hpp"
#include "zinq/client_quic/result_lines.hpp"

namespace zinq::client_http {

// An ASK answer, or the variables and rows of a SELECT answer in answer order.
struct HttpSparqlResults {
  std::variant<bool, client_quic::QuerySolutions> value;
};

// The request both operations send: POST base_url + "/sparql", Content-Type
// "application/sparql-query", Accept "application/sparql-results+json" when `accept_json`,
// then the client's optional headers.
[[nodiscard]] http::HttpRequest sparql_request(const HttpClient& client, std::string body,
                                               bool accept_json);

// Posts `query` and collects its answer. Errors: `Connect` (with the URL) or `Http` for the
// send; `Server` {status, body} outside 200..299; `Parse` for a bad answer, "Response head
// exceeds maximum buffer size" past kMaxHeadBytes without a head, "Server returned an empty or
// incomplete response — expected SPARQL Results JSON" for a body without one; a row's error.
[[nodiscard]] asio::awaitable<std::expected<HttpSparqlResults, HttpClientError>> http_sparql_query(
    const HttpClient& client, std::string query);

// Posts the EXPLAIN form of `query` (no Accept header) and gives the whole answer body. Every
// send failure is `Http`; `Server` outside 200..299.
[[nodiscard]] asio::awaitable<std::expected<std::string, HttpClientError>> http_sparql_explain(
    const HttpClient& client, std::string query);

struct BenchQuery {
  std::string name;
  std::string text;
};

struct BenchQueryResult {
  std::string name;
  std::string query;                // as printed: formatted, or as given when it does not parse
  std::optional<std::string> plan;  // absent when the EXPLAIN failed
  std::variant<std::uint64_t, std::string> outcome;  // rows (ASK: 1 or 0), or the error text
  std::chrono::nanoseconds elapsed{0};
};

// For each query in turn: its header line, the query (formatted) and its plan, then the timed
// query's "    {} rows in {:.3}s" or "    ERROR in {:.3}s: {}", each followed by an empty
// line, written to `out`. Never fails: every failure lands in its record.
[[nodiscard]] asio::awaitable<std::vector<BenchQueryResult>> run_bench_queries_http(
    const HttpClient& client, std::span<const BenchQuery> queries, std::FILE* out = stdout);

}  // namespace zinq::client_http
