/*
 * Turns benchmark measurements into text: box-drawn tables for a terminal and a Markdown report.
 * The format functions build and return strings and do no I/O, while the print functions send
 * those strings to a stream, the tables to stderr and the Markdown to stdout, so the report can be
 * redirected alone. A query outcome holds either a row count or an error text, and the formatters
 * branch on which one is present. Rates are divided out only when the elapsed time is above zero;
 * otherwise N/A is shown.
 */
#include <zinq/bench/report.hpp>

#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <limits>

#include <zinq/bench/duration_text.hpp>

namespace zinq::bench {
namespace {

double mib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string three_decimal_seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", seconds_of(d));
}

// Truncation toward zero; negative (and NaN) quotients give 0, too large ones the maximum.
std::uint64_t rate_as_integer(double quotient) {
  // Written as a negated comparison so that NaN is caught too: every comparison with NaN is false,
  // and a plain "quotient <= 0" would let it through to the cast.
  if (!(quotient > 0)) return 0;
  // The bound is 2^64, which a double holds exactly, unlike 2^64 - 1. Converting a double at or
  // above it to the integer type is undefined, so the clamp has to come before the cast.
  if (quotient >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(quotient);
}

// "1,234,567": the client's grouping of counts (the cli's format_thousands sits above this
// library).
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  // Leaves room for the separators: 7 digits reserve 7 + 2 = 9 characters, the length of
  // "1,234,567".
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to be written are a multiple of three. For 1234567
    // that is at i = 1 (6 left) and i = 4 (3 left). The i > 0 test keeps 123456 from starting with
    // a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Adds up the per-query times, failed queries included, so the total is not the wall-clock time of
// the run. An empty list gives zero.
std::chrono::nanoseconds total_elapsed(const std::vector<QueryRunResult>& results) {
  std::chrono::nanoseconds total{0};
  for (const auto& r : results) total += r.elapsed;
  return total;
}

// The result is a view into the caller's text, so it must not outlive that storage.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank or empty text has no first character to keep. Without this return, substr would be
  // called with npos as its start and throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The widths 17 and 22, plus a space on either side, match the 19 and 24 dashes of the borders in
// format_bench_parameters, so change them together. They are minimum widths: a longer value is not
// cut but pushes the right border outwards.
void table_row(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("    │ {:<17} │ {:<22} │\n", label, value);
}

}  // namespace

std::string format_ingest_stats(std::uint64_t triples, std::uint64_t bytes,
                                std::chrono::nanoseconds elapsed) {
  const double s = seconds_of(elapsed);
  const double mib = mib_of(bytes);
  std::string out;
  out += fmt::format("    Triples:       {}\n", triples);
  out += fmt::format("    Data size:     {:.1f} MiB\n", mib);
  // A zero time would turn the divisions into infinity or NaN. With 100000 triples and 50 MiB in 2
  // s the line reads 50000 triples/sec and 25.0 MiB/sec.
  if (s > 0) {
    out += fmt::format("    Total:         {} ({:.0f} triples/sec · {:.1f} MiB/sec)\n",
                       format_duration_with_unit(elapsed), static_cast<double>(triples) / s,
                       mib / s);
  } else {
    out += fmt::format("    Total:         {} (N/A triples/sec · N/A MiB/sec)\n",
                       format_duration_with_unit(elapsed));
  }
  out += '\n';
  return out;
}

std::string format_bench_parameters(std::string_view target, std::string_view language,
                                    std::uint32_t universities,
                                    const std::optional<IngestStats>& ingest) {
  std::string out;
  out += "  Benchmark parameters\n";
  out += "    ┌───────────────────┬────────────────────────┐\n";
  out += "    │ Parameter         │ Value                  │\n";
  out += "    ├───────────────────┼────────────────────────┤\n";
  table_row(out, "Language", language);
  table_row(out, "Target", target);
  table_row(out, "Universities", std::to_string(universities));
  table_row(out, "Dataset loaded", ingest ? "yes" : "no");
  if (ingest) {
    const double s = seconds_of(ingest->elapsed);
    table_row(out, "Load time", three_decimal_seconds(ingest->elapsed));
    table_row(out, "Triples", grouped(ingest->triples));
    // The rate is truncated, not rounded: 1000000 triples in 3 s is shown as 333,333/s.
    table_row(out, "Load performance",
              s > 0 ? grouped(rate_as_integer(static_cast<double>(ingest->triples) / s)) + "/s"
                    : std::string("N/A"));
  } else {
    // The rows stay in place without an ingest, so the table has the same shape in both cases.
    table_row(out, "Load time", "N/A");
    table_row(out, "Triples", "N/A");
    table_row(out, "Load performance", "N/A");
  }
  out += "    └───────────────────┴────────────────────────┘\n";
  out += '\n';
  return out;
}

std::string format_query_summary(const std::vector<QueryRunResult>& results) {
  std::string out;
  out += "  Summary\n";
  out += "    ┌───────┬──────────┬────────────┐\n";
  out += "    │ Query │     Rows │       Time │\n";
  out += "    ├───────┼──────────┼────────────┤\n";
  for (const auto& r : results) {
    const std::string time = three_decimal_seconds(r.elapsed);
    // A null pointer here means the outcome is not a row count, and the other branch then reads it
    // as the error text.
    if (const auto* rows = std::get_if<std::uint64_t>(&r.outcome)) {
      out += fmt::format("    │ {:<5} │ {:>8} │ {:>10} │\n", r.name, *rows,
                         time);
    } else {
      // The error text goes after the right border, so its length cannot disturb the columns.
      out += fmt::format("    │ {:<5} │ {:>8} │ {:>10} │  {}\n", r.name,
                         "ERROR", time, std::get<std::string>(r.outcome));
    }
  }
  out += "    └───────┴──────────┴────────────┘\n";
  out += fmt::format("    Total query time: {}\n",
                     format_duration_with_unit(total_elapsed(results)));
  out += '\n';
  return out;
}

// The date comes in as text instead of being read from the clock, so the report depends on nothing
// but its arguments.
std::string format_markdown_report(const BenchReport& report, std::string_view date) {
  std::string out;
  out += "# LUBM End-to-End Benchmark\n\n";
  out += fmt::format("*Date: {}*\n\n", date);

  out += "## Configuration\n\n";
  out += "| Parameter    | Value |\n";
  out += "|--------------|-------|\n";
  out += fmt::format("| Target       | {} |\n", report.target);
  out += fmt::format("| Language     | {} |\n", report.language);
  out += fmt::format("| Dataset      | {} |\n", report.dataset);
  out += fmt::format("| Universities | {} |\n", report.universities);
  out += fmt::format("| Seed         | {} |\n", report.seed);
  out += fmt::format("| Graph IRI    | `{}` |\n\n", report.graph);

  // The elapsed time alone decides whether this section appears; triples and bytes are read only
  // inside it, so they have no effect when it is unset.
  if (report.elapsed) {
    const double s = seconds_of(*report.elapsed);
    const double mib = mib_of(report.bytes);
    out += "## Ingestion\n\n";
    out += "| Metric     | Value |\n";
    out += "|------------|-------|\n";
    out += fmt::format("| Triples    | {} |\n", grouped(report.triples));
    out += fmt::format("| Data size  | {:.1f} MiB |\n", mib);
    out += fmt::format("| Time       | {:.2f}s |\n", s);
    if (s > 0) {
      out += fmt::format("| Throughput | {} triples/s |\n",
                         grouped(rate_as_integer(static_cast<double>(report.triples) / s)));
      out += fmt::format("| Bandwidth  | {:.1f} MiB/s |\n", mib / s);
    } else {
      out += "| Throughput | N/A |\n";
      out += "| Bandwidth  | N/A |\n";
    }
    out += '\n';
  }

  out += "## Queries\n\n";
  // Only the exact text "cypher" selects that fence; any other language name is labelled sparql.
  const std::string_view fence = report.language == "cypher" ? "cypher" : "sparql";
  for (const auto& r : report.results) {
    out += fmt::format("### {}\n\n", r.name);
    // Trimming drops blank lines around the query, so its text sits directly between the fence
    // lines. Indentation inside the query is kept.
    out += fmt::format("```{}\n{}\n```\n\n", fence, trim(r.text));
    if (r.plan) {
      out += "<details>\n<summary>Execution plan</summary>\n\n";
      out += fmt::format("```\n{}\n```\n\n</details>\n\n", trim(*r.plan));
    }
    const double s = seconds_of(r.elapsed);
    if (const auto* rows = std::get_if<std::uint64_t>(&r.outcome)) {
      out += fmt::format("**Result:** {} rows in {:.3f}s\n\n", *rows, s);
    } else {
      out += fmt::format("**Error:** {} ({:.3f}s)\n\n", std::get<std::string>(r.outcome), s);
    }
  }

  out += "## Summary\n\n";
  out += "| Query | Rows | Time |\n";
  out += "|------:|-----:|-----:|\n";
  for (const auto& r : report.results) {
    const std::string time = three_decimal_seconds(r.elapsed);
    if (const auto* rows = std::get_if<std::uint64_t>(&r.outcome)) {
      out += fmt::format("| {} | {} | {} |\n", r.name, *rows, time);
    } else {
      // The error text is left out here because the query's own section above already gives it.
      out += fmt::format("| {} | ERROR | {} |\n", r.name, time);
    }
  }
  out += fmt::format("| **Total** | | **{:.3f}s** |\n", seconds_of(total_elapsed(report.results)));
  return out;
}

std::string utc_date_text(std::chrono::system_clock::time_point now) {
  // Rounds down to whole days since the epoch in UTC, so 23:59:59 on 5 March 2024 still gives
  // 2024-03-05. The floor also picks the right day for times before 1970, where truncation would
  // move to the next one.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

void print_ingest_stats(std::uint64_t triples, std::uint64_t bytes,
                        std::chrono::nanoseconds elapsed) {
  std::cerr << format_ingest_stats(triples, bytes, elapsed) << std::flush;
}

void print_bench_parameters(std::string_view target, std::string_view language,
                            std::uint32_t universities, const std::optional<IngestStats>& ingest) {
  std::cerr << format_bench_parameters(target, language, universities, ingest) << std::flush;
}

void print_query_summary(const std::vector<QueryRunResult>& results) {
  std::cerr << format_query_summary(results) << std::flush;
}

void print_markdown_report(const BenchReport& report) {
  std::cout << format_markdown_report(report, utc_date_text(std::chrono::system_clock::now()))
            << std::flush;
}

}  // namespace zinq::bench
