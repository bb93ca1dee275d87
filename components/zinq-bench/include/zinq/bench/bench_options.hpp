// The dataset and query language a benchmark run is given, with their display names (the same
// texts as their command-line values), which the console output and the Markdown report show.
#pragma once

#include <cstdint>
#include <string_view>

namespace zinq::bench {

enum class BenchDataset : std::uint8_t { Lubm = 0, LubmStar = 1 };
enum class BenchLanguage : std::uint8_t { Sparql = 0, Cypher = 1 };

// "lubm" / "lubm-star".
[[nodiscard]] std::string_view display_name(BenchDataset dataset);
// "sparql" / "cypher".
[[nodiscard]] std::string_view display_name(BenchLanguage language);

}  // namespace zinq::bench
