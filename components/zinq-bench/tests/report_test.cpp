/*
 * Compares the text of the benchmark report with golden files byte for byte. Four sample runs go
 * through render, which joins the ingestion figures, the two tables and the Markdown report into
 * one string per run, so a single file pins the whole layout. A second test captures both output
 * streams and checks that the printing functions write what the formatting functions return, each
 * to its own stream. The last test pins the day boundary of the date text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "zinq/bench/report.hpp"

namespace zinq::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Passed to the report in place of today's date, so that the golden text does not change from day
// to day.
constexpr std::string_view kDate = "2026-12-20";

std::filesystem::path golden_path(std::string_view name) {
  return std::filesystem::path(ZINQ_TEST_SOURCE_DIR) / "golden" / name;
}

// Binary mode keeps the line ends as stored, so a stray CR counts as a difference. A file that
// cannot be opened reads as an empty string, and the comparison then fails instead of throwing.
std::string read_golden(std::string_view name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run as the console and the report show it: the ingestion figures when something was
// loaded, the two tables (standard error), then the Markdown report (standard output).
struct Run {
  std::string target = "quic";
  std::string language = "sparql";
  std::string dataset = "lubm";
  std::uint32_t universities = 1;
  // Empty when nothing was loaded: render then leaves out the ingestion figures and gives the
  // report zero triples, zero bytes and no load time.
  std::optional<IngestStats> ingest;
  std::vector<QueryRunResult> results;
};

std::string render(const Run& run) {
  std::string out;
  if (run.ingest) {
    out += format_ingest_stats(run.ingest->triples, run.ingest->bytes, run.ingest->elapsed);
  }
  out += format_bench_parameters(run.target, run.language, run.universities, run.ingest);
  out += format_query_summary(run.results);
  out += "==== standard output ====\n";
  BenchReport report{run.target,
                     run.language,
                     run.dataset,
                     "urn:zinq:bench:" + run.dataset,
                     run.results,
                     run.ingest ? run.ingest->triples : 0,
                     run.ingest ? run.ingest->bytes : 0,
                     run.ingest ? std::optional(run.ingest->elapsed) : std::nullopt,
                     42,
                     run.universities};
  out += format_markdown_report(report, kDate);
  return out;
}

// Q1's text as the list sends it: CR LF and two trailing empty lines, which the report drops.
const char* const kQ1Text =
    "PREFIX ub: <http://swat.cse.lehigh.edu/onto/univ-bench.owl#>\r\n\r\nSELECT ?X\r\nWHERE {\r\n"
    "    ?X a ub:GraduateStudent\r\n}\r\n\r\n\r\n";

std::vector<std::pair<std::string, Run>> runs() {
  std::vector<std::pair<std::string, Run>> out;
  {
    Run mixed;
    mixed.ingest = IngestStats{178012, 30512345, milliseconds(2500)};
    // A result carries either a row count or an error text, and the explicit std::uint64_t and
    // std::string pick which. Q2 fails and still has an elapsed time. Q1's 41,999,600 ns is
    // 41.9996 ms, which gives 42.000 when rounded to three decimals and 41.999 when cut off, so
    // the golden file tells the two apart.
    mixed.results = {
        {"Q1", kQ1Text, "  Project [?X]\n    Scan ?X rdf:type ub:GraduateStudent\n\n",
         std::uint64_t{6}, nanoseconds(41'999'600)},
        {"Q2", "SELECT * WHERE { ?s ?p ?o }\r\n", std::nullopt,
         std::string("server error (500): query timed out"), milliseconds(1234)},
        {"Q14", "SELECT ?X WHERE { ?X ?p ?o }\r\n", std::nullopt, std::uint64_t{123456789},
         nanoseconds(12'345'678'901)},
    };
    out.emplace_back("report_mixed.txt", mixed);
  }
  {
    Run skip;
    skip.language = "cypher";
    skip.universities = 10;
    skip.results = {{"Q6", "// Q6: All students.\r\nMATCH (x:Student)\r\nRETURN x\r\n",
                     std::nullopt, std::uint64_t{104512}, milliseconds(750)}};
    out.emplace_back("report_skip_ingest.txt", skip);
  }
  {
    Run zero;
    zero.target = "http";
    // A load that took no time: a rate computed from it would divide by zero.
    zero.ingest = IngestStats{100, 2048, nanoseconds(0)};
    zero.results = {{"Q14", "SELECT ?X WHERE { ?X ?p ?o }\r\n", std::nullopt, std::uint64_t{0},
                     nanoseconds(999)}};
    out.emplace_back("report_zero_load.txt", zero);
  }
  {
    Run empty;
    // Neither a load nor a result, so the tables and the report are laid out with no query rows.
    empty.dataset = "lubm-star";
    out.emplace_back("report_empty.txt", empty);
  }
  return out;
}

// Set ZINQ_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change of layout, then read
// the difference before committing it.
TEST(BenchReport, GoldenRuns) {
  // Only the presence of the variable counts, so a value of 0 also rewrites the files.
  const bool update = std::getenv("ZINQ_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, run] : runs()) {
    SCOPED_TRACE(name);
    const std::string text = render(run);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // read_golden opens the same file.
    if (update) std::ofstream(golden_path(name), std::ios::binary) << text;
    EXPECT_EQ(text, read_golden(name));
  }
}

// The tables go to standard error and the Markdown report alone to standard output.
TEST(BenchReport, PrintersKeepTheReportAloneOnStandardOutput) {
  const std::vector<QueryRunResult> results = {
      {"Q1", "SELECT ?x WHERE { ?x ?p ?o }", std::nullopt, std::uint64_t{3}, milliseconds(5)}};
  const IngestStats ingest{10, 1024, milliseconds(100)};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  print_ingest_stats(ingest.triples, ingest.bytes, ingest.elapsed);
  print_bench_parameters("quic", "sparql", 1, ingest);
  print_query_summary(results);
  BenchReport report{"quic", "sparql", "lubm", "urn:g", results, 10, 1024, ingest.elapsed, 0, 1};
  print_markdown_report(report);
  // Both captures end before the first expectation, so that a failure message reaches the real
  // console and not the captured text.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, format_ingest_stats(ingest.triples, ingest.bytes, ingest.elapsed) +
                     format_bench_parameters("quic", "sparql", 1, ingest) +
                     format_query_summary(results));
  // The printer is given no date, so the expected text is built with the current UTC day.
  EXPECT_EQ(out, format_markdown_report(
                     report, utc_date_text(std::chrono::system_clock::now())));
  EXPECT_TRUE(out.starts_with("# LUBM End-to-End Benchmark\n\n*Date: "));
}

TEST(BenchReport, DateIsTheUtcDay) {
  using namespace std::chrono;
  // One second before midnight UTC: adding one second must move the text from the 20th to the
  // 21st, which a local time zone or rounding would break.
  const auto last_second = sys_days{year{2026} / 12 / 20} + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(utc_date_text(last_second), "2026-12-20");
  EXPECT_EQ(utc_date_text(last_second + seconds(1)), "2026-12-21");
  EXPECT_EQ(utc_date_text(system_clock::time_point{}), "1970-01-01");
}

}  // namespace
}  // namespace zinq::bench
