// One command line per group as the program parses it: the whole command tree built (as at every
// start), the line parsed, and the group's record built back from the parsed line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_command_args.hpp"
#include "client/client_command_args.hpp"
#include "program/command_tree.hpp"
#include "workspace/workspace_command_args.hpp"

namespace {

using zinq::cli::ParsedCommandLine;

// Every benchmark passes a fixed word list and its group's from_matches function to
// parse_group_line, which parses the words and rebuilds the record afresh on each iteration. In
// between, group_of walks the commands of the tree built for that line and returns the node whose
// name equals the parsed command. That node is reached through the line's own tree, so the line
// has to stay alive until the record is built. A command with no entry aborts the process, as
// there is no node to refer to.
const CLI::App& group_of(const ParsedCommandLine& line) {
  for (const auto& entry : line.tree->commands) {
    if (entry.name == line.command) return *entry.node;
  }
  std::abort();
}

template <class FromMatches>
void parse_group_line(benchmark::State& state, const std::vector<std::string>& words,
                      FromMatches from_matches) {
  for (auto _ : state) {
    auto parsed = zinq::cli::parse_command_line(words);
    // std::get throws when the result holds something other than a parsed line, so words that fail
    // to parse cannot pass as a timing.
    auto& line = std::get<ParsedCommandLine>(parsed);
    auto record = from_matches(group_of(line));
    if (!record) state.SkipWithError("the line was refused");
    benchmark::DoNotOptimize(record);
  }
}

void BM_ParseWorkspaceLine(benchmark::State& state) {
  parse_group_line(state,
                   {"workspace", "set-retention", "demo-0a1b2c3d", "on-demand", "--idle-ttl",
                    "+600"},
                   zinq::cli::workspace_command_from_matches);
}
BENCHMARK(BM_ParseWorkspaceLine);

void BM_ParseClientLine(benchmark::State& state) {
  parse_group_line(state,
                   {"client", "query", "--branch", "Feature/X", "--workspace", "demo", "--format",
                    "tsv", "SELECT * WHERE { ?s ?p ?o } LIMIT 10"},
                   zinq::cli::client_command_from_matches);
}
BENCHMARK(BM_ParseClientLine);

void BM_ParseBenchLine(benchmark::State& state) {
  parse_group_line(state,
                   {"bench", "run", "--target", "http", "--url", "http://127.0.0.1:7878",
                    "--dataset", "lubm-star", "--universities", "5", "--markdown"},
                   zinq::cli::bench_command_from_matches);
}
BENCHMARK(BM_ParseBenchLine);

}  // namespace
