// The options of `zinq bench generate`: how many universities, the base seed and the output
// file. The command tree declares them as --universities, --seed and --output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zinq::bench {

// Relative to the working directory.
inline constexpr std::string_view kDefaultGenerateOutput =
    "components/zinq-bench/data/generated/lubm.nt";

struct GenerateArgs {
  std::uint32_t universities = 10;
  std::uint64_t seed = 0;
  std::filesystem::path output{std::string(kDefaultGenerateOutput)};
};

}  // namespace zinq::bench
