/*
 * Sends SPARQL queries over HTTP and collects the results, fetches query plans, and runs a list of
 * benchmark queries with a printed report. A query first reads chunks until the head of the JSON
 * answer is known, then either returns a boolean or hands the rest of the body to a
 * `BindingStream` that yields rows. The benchmark uses the explain and query functions in turn for
 * each entry and records a failure as that entry's outcome instead of stopping.
 */
#include "zinq/client_http/sparql_client.hpp"

#include <string_view>
#include <utility>

#include "zinq/client_http/sparql_json.hpp"
#include "zinq/client_quic/explain.hpp"
#include "zinq/format_sparql/format_sparql.hpp"
#include "zinq/http/body_stream.hpp"
#include "zinq/parse_sparql/parse_sparql_syntax.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::client_http {

namespace {

// Used when the body ends before the scanner has found a boolean or the bindings array.
constexpr std::string_view kIncomplete =
    "Server returned an empty or incomplete response \xE2\x80\x94 expected SPARQL Results JSON";

// Supplies the words for the status in the log, as in "404 Not Found". Codes not listed get the
// placeholder at the end.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

bool success(long status) { return status >= 200 && status <= 299; }

// Each line of `text` as "    {line}\n": split at line feeds, a carriage return before one
// dropped, no empty line for a final line feed.
void print_indented(std::FILE* out, std::string_view text) {
  // "a\r\n\nb" prints three lines: "a", an empty one and "b", each after four spaces. A carriage
  // return on a last line without a line feed is kept.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A view need not end in a zero byte, so the length is passed explicitly.
    std::fprintf(out, "    %.*s\n", static_cast<int>(line.size()), line.data());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Whole seconds and the rest are converted apart: 1,234,567,890 ns gives 1 + 0.23456789, printed
// by the benchmark as 1.235.
double seconds_of(std::chrono::nanoseconds elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<double>(whole.count()) +
         static_cast<double>((elapsed - whole).count()) / 1'000'000'000.0;
}

}  // namespace

http::HttpRequest sparql_request(const HttpClient& client, std::string body, bool accept_json) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url + "/sparql";
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", "application/sparql-query");
  // Without a value libcurl leaves out the Accept header it would add of its own.
  request.headers.emplace_back("Accept", accept_json ? "application/sparql-results+json" : "");
  add_client_headers(request, client);
  return request;
}

// Gathers all rows in memory before returning. An error in a later row discards those already
// read, so a caller gets the full result or an error.
asio::awaitable<std::expected<HttpSparqlResults, HttpClientError>> http_sparql_query(
    const HttpClient& client, std::string query) {
  http::HttpRequest request = sparql_request(client, std::move(query), true);
  // Kept because the request is moved into the transport, while the log and a connect failure
  // still need the URL.
  const std::string url = request.url;
  ZINQ_INFO("zinq_client_http", "connecting to SPARQL endpoint", telemetry::field("server", url));
  auto opening = http::open_body_stream(client.client, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(send_failure(opened.error(), url));
  http::BodyStream body = std::move(*opened);
  const std::string status =
      std::to_string(body.status()) + " " + std::string(reason_phrase(body.status()));
  ZINQ_INFO("zinq_client_http", "received response from server",
            telemetry::field("status", status));
  if (!success(body.status())) {
    auto failing = server_error(body);
    HttpClientError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }

  // The head: collected until found, never past kMaxHeadBytes; nothing reserved from what the
  // server announces.
  std::string buffer;
  // The scanner remembers its position and nesting between calls, so one instance must see the
  // same growing buffer; each byte already passed is not scanned again.
  ResponseHeadScanner scanner;
  std::optional<ResponseHead> head;
  bool body_ended = false;
  for (;;) {
    // After the body has ended the loop comes back here once more, because a value held back at a
    // chunk boundary can now be decided.
    auto scanned = scanner.scan(buffer, body_ended);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    if (*scanned) {
      head = std::move(**scanned);
      break;
    }
    if (body_ended) co_return std::unexpected(HttpClientError::parse(std::string(kIncomplete)));
    // Tested after the scan, so a large chunk that already holds the whole head is accepted. It
    // stops further reading when no head was found.
    if (buffer.size() > kMaxHeadBytes) {
      co_return std::unexpected(
          HttpClientError::parse("Response head exceeds maximum buffer size"));
    }
    auto reading = body.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(HttpClientError::http(chunk.error()));
    // An empty optional marks the end of the body, which differs from a failed read.
    if (!*chunk) {
      body_ended = true;
    } else {
      buffer += **chunk;
    }
  }
  if (const auto* boolean = std::get_if<ResponseHead::Boolean>(&head->value)) {
    co_return HttpSparqlResults{boolean->value};
  }
  client_quic::QuerySolutions solutions;
  solutions.variables = std::get<ResponseHead::Bindings>(head->value).vars;
  // The scanner has cut the head from `buffer`. What is left are the first bytes of the array,
  // which must be read before any new chunk.
  BindingStream rows(std::move(body), std::move(buffer));
  for (;;) {
    auto pulling = rows.next();
    auto row = co_await std::move(pulling);
    // An empty optional is the proper end of the array; an error sits inside a filled one.
    if (!row) break;
    if (!*row) co_return std::unexpected(std::move(row->error()));
    solutions.rows.push_back(std::move(**row));
  }
  co_return HttpSparqlResults{std::move(solutions)};
}

asio::awaitable<std::expected<std::string, HttpClientError>> http_sparql_explain(
    const HttpClient& client, std::string query) {
  http::HttpRequest request = sparql_request(client, client_quic::explain_query_text(query), false);
  auto opening = http::open_body_stream(client.client, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(HttpClientError::http(opened.error()));
  if (!success(opened->status())) {
    auto failing = server_error(*opened);
    HttpClientError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }
  // The plan is plain text and is read in one piece, with four times the head limit as the bound.
  auto reading = opened->read_all(kMaxHeadBytes * 4);
  auto plan = co_await std::move(reading);
  if (!plan) co_return std::unexpected(HttpClientError::http(plan.error()));
  co_return std::move(*plan);
}

// Runs the queries one after another, so that none is timed while another is in flight. The
// results keep the order of the input, one for each query.
asio::awaitable<std::vector<BenchQueryResult>> run_bench_queries_http(
    const HttpClient& client, std::span<const BenchQuery> queries, std::FILE* out) {
  std::vector<BenchQueryResult> results;
  for (const BenchQuery& query : queries) {
    BenchQueryResult result;
    result.name = query.name;
    std::string rule;
    for (int i = 0; i < 42; ++i) rule += "\xE2\x94\x80";
    std::fprintf(out, "  \xE2\x94\x80\xE2\x94\x80 %s %s\n\n", query.name.c_str(), rule.c_str());

    const auto root = parse_sparql::parse_sparql_syntax(query.text);
    // Formatting is for display and the record. The server gets the original text, and text that
    // does not parse is shown as it is.
    result.query = root ? format_sparql::format_sparql(*root) : query.text;
    print_indented(out, result.query);
    std::fputs("\n", out);

    // Explained before the clock starts, so its cost is not in the measured time. A failed plan is
    // printed and the query still runs.
    auto explaining = http_sparql_explain(client, query.text);
    auto plan = co_await std::move(explaining);
    if (plan) {
      print_indented(out, *plan);
      std::fputs("\n", out);
      result.plan = std::move(*plan);
    } else {
      std::fprintf(out, "    EXPLAIN failed: %s\n\n", plan.error().to_string().c_str());
    }

    const auto start = std::chrono::steady_clock::now();
    auto querying = http_sparql_query(client, query.text);
    auto answer = co_await std::move(querying);
    // The time covers sending, waiting and decoding all rows, since the query function returns
    // after the last one.
    result.elapsed = std::chrono::steady_clock::now() - start;
    const double seconds = seconds_of(result.elapsed);
    if (answer) {
      std::uint64_t rows = 0;
      if (const bool* ask = std::get_if<bool>(&answer->value)) {
        // A boolean answer counts as one row when true and none when false.
        rows = *ask ? 1 : 0;
      } else {
        rows = std::get<client_quic::QuerySolutions>(answer->value).rows.size();
      }
      result.outcome = rows;
      std::fprintf(out, "    %llu rows in %.3fs\n\n", static_cast<unsigned long long>(rows),
                   seconds);
    } else {
      std::string text = answer.error().to_string();
      std::fprintf(out, "    ERROR in %.3fs: %s\n\n", seconds, text.c_str());
      result.outcome = std::move(text);
    }
    // Flushed per query, so that the report grows while a long run is still going.
    std::fflush(out);
    results.push_back(std::move(result));
  }
  co_return results;
}

}  // namespace zinq::client_http
