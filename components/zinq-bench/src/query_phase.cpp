/*
 * Runs lists of benchmark queries over QUIC or HTTP, one after another, and reports progress to a
 * `FILE*` while collecting a result for each query. For the loops run here, a query passes through
 * a heading, an optional plan, a timed call that yields a row count or an error text, and an
 * outcome line. The HTTP SPARQL path instead hands its whole list to the client library and
 * converts what comes back. A failed query becomes an error outcome in its own result and does not
 * stop the queries after it.
 */
#include <zinq/bench/query_phase.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <zinq/bench/duration_text.hpp>
#include <zinq/bench/sparql_json_results.hpp>
#include <zinq/client_http/client.hpp>
#include <zinq/client_http/sparql_client.hpp>
#include <zinq/client_quic/client.hpp>
#include <zinq/client_quic/service_calls.hpp>
#include <zinq/format_sparql/format_sparql.hpp>
#include <zinq/http/http_client.hpp>
#include <zinq/parse_sparql/parse_sparql_syntax.hpp>
#include <zinq/runtime/blocking.hpp>

namespace zinq::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Writes by length because a string view need not end in a null byte; a percent sign in a query or
// plan is also output as it stands.
void write_text(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
}

void print_head(std::FILE* err, std::string_view name, std::string_view shown) {
  write_text(err, query_section_line(name));
  write_text(err, "\n\n");
  write_text(err, indented_lines(shown));
  write_text(err, "\n");
}

// A failed EXPLAIN is only printed: `result.plan` keeps its initial value and the caller goes on
// to run the query.
void print_plan(std::FILE* err, QueryRunResult& result,
                std::expected<std::string, std::string> plan) {
  if (plan) {
    write_text(err, indented_lines(*plan));
    write_text(err, "\n");
    // Moved only after printing, since the text above is read from the same string.
    result.plan = std::move(*plan);
  } else {
    write_text(err, "    EXPLAIN failed: " + plan.error() + "\n\n");
  }
}

void finish(std::FILE* err, QueryRunResult& result, Clock::time_point started,
            std::expected<std::uint64_t, std::string> rows) {
  // The clock is read before anything is formatted or written, so the cost of reporting stays out
  // of the measured time. The caller must take `started` directly before the call it wants to
  // measure.
  result.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  if (rows) {
    // The outcome holds a count on success and a text on failure. It must be set before the
    // outcome line is built, because that line is chosen by which of the two is present.
    result.outcome = *rows;
  } else {
    result.outcome = std::move(rows.error());
  }
  write_text(err, query_outcome_line(result) + "\n\n");
  // Flushed after each query so that its outcome is visible while the next, possibly long, query
  // runs.
  std::fflush(err);
}

// Counted as the answer arrives: the count and the errors of the converted answer, without
// building its rows inside the timed part.
asio::awaitable<std::expected<std::uint64_t, std::string>> quic_statement_rows(
    client_quic::QuicClient& client, const std::string& text, std::string_view alpn,
    protocol::StatementLanguage language) {
  // An `asio::awaitable` does not start until it is awaited, so the request begins at the
  // `co_await`. The client and the text are held by reference and must outlive that wait.
  auto counting = client_quic::statement_row_count(client, text, alpn, language);
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::unexpected(counted.error().to_string());
  co_return *counted;
}

asio::awaitable<std::expected<std::uint64_t, std::string>> quic_sparql_rows(
    client_quic::QuicClient& client, const std::string& text) {
  auto counting = quic_statement_rows(client, text, client_quic::kSparqlAlpn,
                                      protocol::StatementLanguage::Sparql);
  co_return co_await std::move(counting);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> quic_cypher_rows(
    client_quic::QuicClient& client, const std::string& text) {
  auto counting =
      quic_statement_rows(client, text, "zinq/cypher/1", protocol::StatementLanguage::Cypher);
  co_return co_await std::move(counting);
}

// POST {base}/cypher: Accept JSON results, the client's headers, no Content-Type at all.
asio::awaitable<std::expected<std::uint64_t, std::string>> http_cypher_rows(
    const client_http::HttpClient& client, const std::string& text) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url + "/cypher";
  request.headers.emplace_back("Accept", "application/sparql-results+json");
  // A header without a value keeps the HTTP library from sending a form type of its own.
  request.headers.emplace_back("Content-Type", "");
  client_http::add_client_headers(request, client);
  request.body = text;
  // The blocking send is moved off the coroutine. The lambda refers to `request` in this
  // coroutine's frame, which stays alive because the next statement waits for the send to end.
  auto sending =
      runtime::spawn_blocking([&client, &request] { return client.client.send(request); });
  auto sent = co_await std::move(sending);
  // Two results are nested here: the outer one fails when the blocking call itself could not be
  // completed, the inner one when the HTTP send failed. Both must be checked before the double
  // dereference below.
  if (!sent) co_return std::unexpected(client_http::HttpClientError::http(
                                           http::HttpError{http::HttpError::Kind::Transport,
                                                           sent.error().to_string()})
                                           .to_string());
  if (!*sent) {
    co_return std::unexpected(client_http::send_failure(sent->error(), request.url).to_string());
  }
  const http::HttpResponse& response = **sent;
  // Only 200 to 299 counts as success, so a 304 is reported as a server error along with its body.
  if (response.status < 200 || response.status > 299) {
    co_return std::unexpected(
        client_http::HttpClientError::server(static_cast<std::uint16_t>(response.status),
                                             response.body)
            .to_string());
  }
  // The whole body is decoded before the rows are counted, and this happens inside the timed part.
  // HTTP Cypher times therefore include building the rows, which the QUIC path avoids.
  auto decoded = parse_sparql_json_results(response.body);
  if (!decoded) {
    co_return std::unexpected(client_http::HttpClientError::parse(decoded.error()).to_string());
  }
  // A boolean answer has no rows, so true is counted as 1 and false as 0.
  if (const bool* ask = std::get_if<bool>(&*decoded)) co_return *ask ? 1u : 0u;
  co_return std::get<SparqlSelectResult>(*decoded).rows.size();
}

}  // namespace

std::string query_section_line(std::string_view name) {
  std::string line = "  \xE2\x94\x80\xE2\x94\x80 ";
  line += name;
  line += ' ';
  // The rule after the name has a fixed 42 characters, so lines with longer names come out longer.
  // Each is a three-byte UTF-8 sequence, which makes the byte length larger than the visible
  // width.
  for (int i = 0; i < 42; ++i) line += "\xE2\x94\x80";
  return line;
}

// Indents by four spaces and ends each line with LF, even when the last input line had none:
// "a\r\nb" becomes "    a\n    b\n". Empty text gives empty output, and a final line break adds no
// blank line.
std::string indented_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "    ";
    out += line;
    out += '\n';
    // Without this break the loop would never end after an unterminated last line: `npos + 1`
    // wraps to 0, so `remove_prefix` would remove nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Text that does not parse is shown unchanged. The result is for display; the QUIC loop still
// sends the query's own text, so formatting cannot alter what is measured.
std::string sparql_display_text(std::string_view query) {
  const auto root = parse_sparql::parse_sparql_syntax(query);
  return root ? format_sparql::format_sparql(*root) : std::string(query);
}

std::string query_outcome_line(const QueryRunResult& result) {
  const double seconds = seconds_of(result.elapsed);
  if (const auto* rows = std::get_if<std::uint64_t>(&result.outcome)) {
    // 1234 rows in one and a half seconds print as "1234 rows in 1.500s", after the indent.
    return fmt::format("    {} rows in {:.3f}s", *rows, seconds);
  }
  return fmt::format("    ERROR in {:.3f}s: {}", seconds, std::get<std::string>(result.outcome));
}

asio::awaitable<std::vector<QueryRunResult>> run_quic_sparql_queries(
    const std::vector<BenchQuery>& queries, client_quic::QuicClient& client, std::FILE* err) {
  std::vector<QueryRunResult> results;
  results.reserve(queries.size());
  for (const BenchQuery& query : queries) {
    QueryRunResult result;
    result.name = query.name;
    result.text = sparql_display_text(query.text);
    print_head(err, query.name, result.text);
    // The plan is fetched and printed before the clock starts, so EXPLAIN adds nothing to the
    // query's time.
    auto explaining = client_quic::sparql_explain_request(client, query.text);
    auto plan = co_await std::move(explaining);
    print_plan(err, result,
               plan ? std::expected<std::string, std::string>(std::move(*plan))
                    : std::unexpected(plan.error().to_string()));
    const auto started = Clock::now();
    auto running = quic_sparql_rows(client, query.text);
    auto rows = co_await std::move(running);
    finish(err, result, started, std::move(rows));
    results.push_back(std::move(result));
  }
  co_return results;
}

namespace {

using RowsCall = std::function<asio::awaitable<std::expected<std::uint64_t, std::string>>(
    const std::string& text)>;

// The Cypher loop of either transport: the text shown as it is, no explain step.
asio::awaitable<std::vector<QueryRunResult>> run_plain_queries(
    const std::vector<BenchQuery>& queries, std::FILE* err, RowsCall rows) {
  std::vector<QueryRunResult> results;
  results.reserve(queries.size());
  for (const BenchQuery& query : queries) {
    QueryRunResult result;
    result.name = query.name;
    result.text = query.text;
    print_head(err, query.name, result.text);
    const auto started = Clock::now();
    // `rows` is taken by value, which keeps the callable in this coroutine's frame across every
    // suspension. A lambda passed in may hold references, and what they refer to must live until
    // the loop is done.
    auto running = rows(query.text);
    auto counted = co_await std::move(running);
    finish(err, result, started, std::move(counted));
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace

asio::awaitable<std::vector<QueryRunResult>> run_quic_cypher_queries(
    const std::vector<BenchQuery>& queries, client_quic::QuicClient& client, std::FILE* err) {
  auto running = run_plain_queries(
      queries, err, [&client](const std::string& text) { return quic_cypher_rows(client, text); });
  co_return co_await std::move(running);
}

asio::awaitable<std::vector<QueryRunResult>> run_http_sparql_queries(
    const std::vector<BenchQuery>& queries, const client_http::HttpClient& client,
    std::FILE* err) {
  std::vector<client_http::BenchQuery> list;
  list.reserve(queries.size());
  // Copied into the client library's own query type. `list` is a local of this coroutine, so it
  // stays alive until the awaited run has finished with it.
  for (const BenchQuery& query : queries) list.push_back({query.name, query.text});
  auto running = client_http::run_bench_queries_http(client, list, err);
  auto ran = co_await std::move(running);
  std::vector<QueryRunResult> results;
  results.reserve(ran.size());
  // Timing and outcome are taken over as the client library measured them; nothing is timed or
  // printed again here.
  for (auto& r : ran) {
    QueryRunResult result;
    result.name = std::move(r.name);
    result.text = std::move(r.query);
    result.plan = std::move(r.plan);
    result.outcome = std::move(r.outcome);
    result.elapsed = r.elapsed;
    results.push_back(std::move(result));
  }
  co_return results;
}

asio::awaitable<std::vector<QueryRunResult>> run_http_cypher_queries(
    const std::vector<BenchQuery>& queries, const client_http::HttpClient& client,
    std::FILE* err) {
  auto running = run_plain_queries(
      queries, err, [&client](const std::string& text) { return http_cypher_rows(client, text); });
  co_return co_await std::move(running);
}

}  // namespace zinq::bench
