// Rendering a workspace table of 10,000 rows (name, kind, short id, URN, visibility) at the
// natural widths and fitted to 120 columns.
#include <benchmark/benchmark.h>

#include <string>

#include "zinq/cli/table.hpp"

namespace {

// The table is filled once outside the timed loop and then rendered repeatedly, so building rows
// costs nothing in the result. Its cells depend only on the row number, which makes runs
// comparable.
zinq::cli::Table workspace_rows(std::size_t n) {
  zinq::cli::Table t = zinq::cli::new_table();
  t.set_header({"NAME", "KIND", "ID", "URN", "VISIBILITY"});
  for (std::size_t i = 0; i < n; ++i) {
    char id[9];
    // The multiplication scatters the ids, and the remainder keeps them within the 8 hex digits
    // the buffer holds: row 2 gives 3c6ef363.
    std::snprintf(id, sizeof id, "%08zx", i * 2654435761U % 0xFFFFFFFFU);
    t.add_row({"workspace-" + std::to_string(i), i % 7 == 0 ? "wallet" : "workspace", id,
               "urn:zinq:workspace:6f1c2a3b-4d5e-4f60-8a7b-9c0d" + std::string(id),
               i % 3 == 0 ? "public" : "private"});
  }
  return t;
}

void BM_WorkspaceTable(benchmark::State& state) {
  const auto t = workspace_rows(10000);
  const bool fitted = state.range(0) != 0;
  for (auto _ : state) {
    auto out = t.render_at(fitted ? std::optional<std::size_t>(120) : std::nullopt);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows/s"] = benchmark::Counter(10000.0 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
// Registers two runs: 0 passes no width and 1 passes 120 columns.
BENCHMARK(BM_WorkspaceTable)->Arg(0)->Arg(1)->ArgNames({"fitted"})->Unit(benchmark::kMillisecond);

}  // namespace
// This defines main, so only one source file of a program may contain it.
BENCHMARK_MAIN();
