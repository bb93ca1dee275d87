#pragma once
// The bodies of the `client` subcommands that run against a connected node: query, explain,
// update and import. Each gives the text to print or an error text; the program prints the
// one or reports the other.
//
// `query` writes its rows batch by batch as they arrive (memory: one batch). An answer whose
// only variable is "result" waits for its end, since it may be an ASK answer. A node error
// after rows were written ends the command with that error and leaves the rows written.

#include <asio/awaitable.hpp>

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "zinq/client_quic/client.hpp"
#include "zinq/client_quic/result_lines.hpp"
#include "zinq/client_quic/service_calls.hpp"

namespace zinq::client_quic {

struct ClientQuery {
  std::string sparql;
  std::optional<core::BranchRef> branch;
  OutputFormat format = OutputFormat::Tsv;
};
struct ClientExplain {
  std::string sparql;
  std::optional<core::BranchRef> branch;
};
struct ClientUpdate {
  std::string sparql;
  std::optional<core::BranchRef> branch;
};
struct ClientImport {
  std::string file;
  std::optional<std::string> graph;
  std::optional<core::BranchRef> branch;
};
using ClientNodeCommand = std::variant<ClientQuery, ClientExplain, ClientUpdate, ClientImport>;

// Where a command writes its lines and its import progress.
struct CommandOutput {
  std::FILE* out = stdout;
  // The import's progress (bytes sent, file size), for a terminal display or JSON lines.
  std::function<void(std::uint64_t sent, std::uint64_t size)> on_import_progress;
  std::chrono::milliseconds graph_store_answer_wait = kGraphStoreAnswerWait;
};

inline constexpr std::string_view kDefaultGraphIri = "urn:zinq:graph:default";

// Applies the command's branch to the client (it stays there), then runs the command.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_client_node_command(
    const ClientNodeCommand& command, QuicClient& client, CommandOutput output = {});

// "Imported {} ({} bytes) into {}." with the path, the size and the graph (or "default
// graph"); "Failed to stat {}: {}", "Failed to open {}: {}" or the call's error text.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> import_graph_file(
    QuicClient& client, const std::string& file, const std::optional<std::string>& graph,
    CommandOutput output = {});

}  // namespace zinq::client_quic
