// How a benchmark run shows its measurements: the ingestion figures printed right after the
// load, the "Benchmark parameters" and "Summary" tables at the end of the run, and the Markdown
// report of `--markdown`. Figures and tables go to standard error; the Markdown report alone goes
// to standard output, so that redirecting standard output captures exactly the report.
//
// Each printer has a format_ twin that returns the text, which is what the printer writes; the
// Markdown report takes its date ("%Y-%m-%d", UTC) as an argument there.
//
// A load that took no measurable time has no rate: the parameters table, the ingestion figures
// and the Markdown report all show "N/A" in place of the rates rather than dividing by zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zinq::bench {

// The outcome of one query: the number of rows it gave, or the error text of its failure.
using QueryOutcome = std::variant<std::uint64_t, std::string>;

struct QueryRunResult {
  std::string name;
  std::string text;                 // as sent
  std::optional<std::string> plan;  // when the runner fetched one
  QueryOutcome outcome;
  std::chrono::nanoseconds elapsed{0};
};

struct IngestStats {
  std::uint64_t triples = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{0};
};

// What the Markdown report shows. `target`, `language` and `dataset` are display names;
// `elapsed` is absent when nothing was loaded.
struct BenchReport {
  std::string target;
  std::string language;
  std::string dataset;
  std::string graph;
  std::vector<QueryRunResult> results;
  std::uint64_t triples = 0;
  std::uint64_t bytes = 0;
  std::optional<std::chrono::nanoseconds> elapsed;
  std::uint64_t seed = 0;
  std::uint32_t universities = 0;
};

[[nodiscard]] std::string format_ingest_stats(std::uint64_t triples, std::uint64_t bytes,
                                              std::chrono::nanoseconds elapsed);
[[nodiscard]] std::string format_bench_parameters(std::string_view target,
                                                  std::string_view language,
                                                  std::uint32_t universities,
                                                  const std::optional<IngestStats>& ingest);
[[nodiscard]] std::string format_query_summary(const std::vector<QueryRunResult>& results);
[[nodiscard]] std::string format_markdown_report(const BenchReport& report, std::string_view date);

// "%Y-%m-%d" of `now` in UTC.
[[nodiscard]] std::string utc_date_text(std::chrono::system_clock::time_point now);

// Standard error.
void print_ingest_stats(std::uint64_t triples, std::uint64_t bytes,
                        std::chrono::nanoseconds elapsed);
void print_bench_parameters(std::string_view target, std::string_view language,
                            std::uint32_t universities, const std::optional<IngestStats>& ingest);
void print_query_summary(const std::vector<QueryRunResult>& results);
// Standard output, dated today (UTC).
void print_markdown_report(const BenchReport& report);

}  // namespace zinq::bench
