/*
 * Turns option texts into enum values, refuses option combinations that cannot run, and names the
 * default graph after the dataset and its scale. The tables and the enums are tied by position: a
 * row's index must equal its enumerator's numeric value, for parsing as well as for display_name.
 * validate_bench_args fills in discovery first, then prints the text of bench_args_refusal, if
 * there is one, and ends the process.
 */
#include "zinq/bench/bench_args.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace zinq::bench {
namespace {

constexpr std::array<BenchValue, 2> kTargets = {{
    {"http", "Remote HTTP server"},
    {"quic", "Remote QUIC peer (the default), found through mDNS and the DHT"},
}};
constexpr std::array<BenchValue, 2> kDatasets = {{
    {"lubm", "Standard LUBM (N-Triples, 14 queries)"},
    {"lubm-star", "LUBM with RDF-star annotations (Turtle, 5 queries)"},
}};
constexpr std::array<BenchValue, 2> kLanguages = {{
    {"sparql", "SPARQL (default)"},
    {"cypher", "Cypher"},
}};

// The index of the matching row is cast to the enumerator, so moving a row without the same change
// in the enum silently selects another option. The match is exact and case-sensitive.
template <class E, std::size_t N>
std::optional<E> parse_value(const std::array<BenchValue, N>& values, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (values[i].value == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view display_name(BenchTarget target) {
  return kTargets[static_cast<std::size_t>(target)].value;
}

std::span<const BenchValue> bench_target_values() { return kTargets; }
std::span<const BenchValue> bench_dataset_values() { return kDatasets; }
std::span<const BenchValue> bench_language_values() { return kLanguages; }

std::optional<BenchTarget> parse_bench_target(std::string_view text) {
  return parse_value<BenchTarget>(kTargets, text);
}
std::optional<BenchDataset> parse_bench_dataset(std::string_view text) {
  return parse_value<BenchDataset>(kDatasets, text);
}
std::optional<BenchLanguage> parse_bench_language(std::string_view text) {
  return parse_value<BenchLanguage>(kLanguages, text);
}

std::optional<std::string_view> bench_args_refusal(const BenchArgs& args) {
  if (args.target == BenchTarget::Http && !args.url) {
    return "error: --url is required for --target http";
  }
  if (args.language == BenchLanguage::Cypher && args.dataset == BenchDataset::LubmStar) {
    return "error: Cypher is not supported for the lubm-star dataset";
  }
  return std::nullopt;
}

void validate_bench_args(BenchArgs& args) {
  if (args.target == BenchTarget::Quic && !args.ticket) args.discover = true;
  if (auto refusal = bench_args_refusal(args)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(refusal->size()), refusal->data());
    std::fflush(stderr);
    std::exit(1);
  }
}

// Whole division cuts the scale instead of rounding it: 5 universities give "500k", 10 and 19 both
// give "1m", 9999 gives "999m" and 10000 gives "1b". Runs of different sizes can therefore share a
// default graph.
std::string default_bench_graph_iri(BenchDataset dataset, std::uint32_t universities) {
  std::string scale;
  if (universities < 10) {
    scale = std::to_string(std::uint64_t{universities} * 100) + "k";
  } else if (universities < 10000) {
    scale = std::to_string(universities / 10) + "m";
  } else {
    scale = std::to_string(universities / 10000) + "b";
  }
  return "urn:zinq:bench:" + std::string(display_name(dataset)) + "-" + scale;
}

}  // namespace zinq::bench
