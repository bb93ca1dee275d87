#pragma once
// The body of `zinq bench generate`: the LUBM data of the given universities and seed written as
// N-Triples to the output file, through a file writer with an 8 KiB buffer. Every message goes to
// `err`, so standard output stays empty:
//   Generating LUBM data: <universities> universities, seed <seed>
//   Done in <elapsed>:              (the duration with its unit, two decimals)
//     Triples: <count>
//     File:    <path> (<size> MiB)  (one decimal; 0.0 when the size cannot be read)
// Missing parent directories of the output are created first.

#include <cstdio>

#include "zinq/bench/generate_args.hpp"

namespace zinq::cli {

// Returns only on success. A failure to create a directory ("Failed to create directory <dir>:
// <cause>"), the file ("Failed to create <path>: <cause>") or to write it ("Generation failed:
// <cause>") is printed and ends the process with exit status 1; what was written stays on disk.
void run_generate(const bench::GenerateArgs& args, std::FILE* err = stderr);

}  // namespace zinq::cli
