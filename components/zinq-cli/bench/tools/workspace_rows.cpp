// Prints N workspace JSON rows (one per line) on standard output: the process that
// bench/rows_compare.sh times beside `jq -c .` re-serialising the same rows. The profiles are
// made first; the time of serialising and writing them goes to standard error in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../listing_rows.hpp"
#include "zinq/cli/workspace_list.hpp"

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::vector<zinq::protocol::WorkspaceProfile> profiles;
  profiles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    profiles.push_back(zinq::cli::bench_rows::workspace_profile(i));
  }

  const auto start = std::chrono::steady_clock::now();
  std::string out;
  out.reserve(1 << 20);
  for (const auto& profile : profiles) {
    zinq::cli::append_workspace_row(out, profile);
    out += '\n';
    if (out.size() >= (1 << 20) - 1024) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::fprintf(stderr, "%lld\n", static_cast<long long>(us));
  return flushed ? 0 : 1;
}
