// `zinq bench run`: one end-to-end benchmark of a node with generated LUBM data. In order: the
// options checked, the banner, the graph and the query list settled, the node reached (over
// HTTP, or the QUIC peer of the ticket, else the node on this machine), the workspace settled,
// the dataset loaded unless `--skip-ingest`, every query run once, and the report.
//
// Progress, tables and errors go to `err`, the Markdown report of `--markdown` alone to `out`.
// A failure before the query phase ends the run with status 1; failed queries are results, and
// a run that reaches its report ends with status 0.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <zinq/bench/bench_args.hpp>

namespace zinq::client_quic {
class QuicClient;
}

namespace zinq::bench {

// The run's workspace was neither given nor chosen.
inline constexpr std::string_view kNoBenchWorkspace =
    "no workspace specified; use `--workspace <urn>` or `zinq workspace use <urn>`";

// How long a run without a ticket waits for the node on this machine.
inline constexpr std::chrono::seconds kLocalNodeWait{10};

// What a run needs of the program around it.
struct BenchRunEnv {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The QUIC client of the ticket's node, or of the node on this machine without one, carrying
  // the session token of the working directory; or the error text.
  std::function<asio::awaitable<std::expected<client_quic::QuicClient, std::string>>(
      std::optional<std::string> ticket)>
      connect;
  // The URN of the workspace a typed reference names, asked of the client's node.
  std::function<asio::awaitable<std::expected<std::string, std::string>>(
      client_quic::QuicClient&, std::string reference)>
      resolve_workspace;
  // The active workspace of the working directory, if one is chosen.
  std::function<std::optional<std::string>()> active_workspace;
  // The Markdown report's date; today (UTC) when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The exit status: 0 when the run reached its report, 1 when it stopped before its queries.
[[nodiscard]] asio::awaitable<int> run_bench(BenchArgs args, BenchRunEnv env);

}  // namespace zinq::bench
