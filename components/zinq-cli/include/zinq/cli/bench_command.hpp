#pragma once
// The `bench` group's parsed value: `run` with the benchmark's options, or `generate` with the
// data generator's.

#include <variant>

#include "zinq/bench/bench_args.hpp"
#include "zinq/bench/generate_args.hpp"

namespace zinq::cli {

struct BenchCommand {
  struct Run {
    bench::BenchArgs args;
  };
  struct Generate {
    bench::GenerateArgs args;
  };
  std::variant<Run, Generate> value = Run{};
};

}  // namespace zinq::cli
