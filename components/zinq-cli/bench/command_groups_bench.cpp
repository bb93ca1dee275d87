// One command line per group as the program parses it: the whole command tree built (as at every
// start), the line parsed, and the group's record built back from the parsed line.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_command_args.hpp"
#include "client/client_command_args.hpp"
#include "custody/custody_command_args.hpp"
#include "gateway/gateway_command_args.hpp"
#include "host/host_command_args.hpp"
#include "node/node_command_args.hpp"
#include "program/command_tree.hpp"
#include "workspace/workspace_command_args.hpp"

namespace {

using zinq::cli::ParsedCommandLine;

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

void BM_ParseGatewayLine(benchmark::State& state) {
  parse_group_line(state, {"gateway", "logs", "--tail", "+200", "--target", "zinq_http", "-f"},
                   zinq::cli::gateway_command_from_matches);
}
BENCHMARK(BM_ParseGatewayLine);

void BM_ParseCustodyLine(benchmark::State& state) {
  parse_group_line(state,
                   {"custody", "gc", "--workspace",
                    "urn:zinq:workspace:0b5e3c1e-6a52-4d1f-9a3e-2f8e1c7d9b40"},
                   zinq::cli::custody_command_from_matches);
}
BENCHMARK(BM_ParseCustodyLine);

void BM_ParseHostLine(benchmark::State& state) {
  parse_group_line(state, {"hosts", "logs", "--tail", "100", "--target", "zinq_network"},
                   zinq::cli::host_command_from_matches);
}
BENCHMARK(BM_ParseHostLine);

void BM_ParseNodeLine(benchmark::State& state) {
  parse_group_line(state, {"node", "list", "--all", "--kind", "zivurerav", "--capability", "gql"},
                   zinq::cli::node_command_from_matches);
}
BENCHMARK(BM_ParseNodeLine);

}  // namespace
