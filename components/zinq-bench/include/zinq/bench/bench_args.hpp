// The options of `zinq bench run`: where the node is (HTTP or the QUIC peer), which dataset and
// query language, the scale and seed of the generated data, the graph and workspace to load it
// into, and the report switches; the check the runner makes before anything else, and the
// graph IRI used when none is given. The command tree declares the options; this component
// needs no command-line library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zinq/bench/bench_options.hpp"
#include "zinq/core/workspace_ref.hpp"

namespace zinq::bench {

enum class BenchTarget : std::uint8_t { Http = 0, Quic = 1 };

// "http" / "quic".
[[nodiscard]] std::string_view display_name(BenchTarget target);

// The display names under the names the runner and the report use.
[[nodiscard]] inline std::string_view bench_target_name(BenchTarget target) {
  return display_name(target);
}
[[nodiscard]] inline std::string_view bench_language_name(BenchLanguage language) {
  return display_name(language);
}
[[nodiscard]] inline std::string_view bench_dataset_name(BenchDataset dataset) {
  return display_name(dataset);
}

// A command-line value of one of the enumerations, and the help shown for it.
struct BenchValue {
  std::string_view value;
  std::string_view help;
};

// In declaration order; the values are the display names.
[[nodiscard]] std::span<const BenchValue> bench_target_values();
[[nodiscard]] std::span<const BenchValue> bench_dataset_values();
[[nodiscard]] std::span<const BenchValue> bench_language_values();

// The typed value matched exactly (case matters, no abbreviation).
[[nodiscard]] std::optional<BenchTarget> parse_bench_target(std::string_view text);
[[nodiscard]] std::optional<BenchDataset> parse_bench_dataset(std::string_view text);
[[nodiscard]] std::optional<BenchLanguage> parse_bench_language(std::string_view text);

// The workspace to benchmark as typed, with what the workspace reference parser made of it
// (the runner resolves the text the way every client command does).
struct BenchWorkspace {
  std::string text;
  core::WorkspaceRef ref;
};

struct BenchArgs {
  BenchTarget target = BenchTarget::Quic;
  std::optional<std::string> url;     // the HTTP server, for target http
  std::optional<std::string> ticket;  // the QUIC peer's ticket, for target quic
  bool discover = false;              // find the QUIC peer by mDNS and DHT look-ups
  BenchLanguage language = BenchLanguage::Sparql;
  BenchDataset dataset = BenchDataset::Lubm;
  std::uint32_t universities = 10;
  std::uint64_t seed = 0;
  std::optional<std::string> graph;
  std::optional<BenchWorkspace> workspace;  // none: the directory's active workspace
  bool skip_ingest = false;
  bool debug = false;
  bool markdown = false;
};

// The refusal of a parsed set of options, if any: "error: --url is required for --target http"
// before "error: Cypher is not supported for the lubm-star dataset".
[[nodiscard]] std::optional<std::string_view> bench_args_refusal(const BenchArgs& args);

// The runner's first step: without a ticket the QUIC peer can only be found by discovery, so
// `discover` is set; a refused combination is written with a line break to standard error and
// ends the process with status 1, before anything else is printed.
void validate_bench_args(BenchArgs& args);

// "urn:zinq:bench:{dataset}-{scale}": the scale is universities x 100 then "k" below 10,
// universities / 10 then "m" below 10000, else universities / 10000 then "b" (truncating).
[[nodiscard]] std::string default_bench_graph_iri(BenchDataset dataset,
                                                  std::uint32_t universities);

}  // namespace zinq::bench
