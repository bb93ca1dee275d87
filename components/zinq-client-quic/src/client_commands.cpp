#include "zinq/client_quic/client_commands.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

#include "zinq/client_quic/explain.hpp"
#include "zinq/telemetry/log.hpp"

namespace zinq::client_quic {
namespace {

using telemetry::field;

// Batches read ahead of the writing: enough to keep the transport busy while a batch is
// written, few enough that a slow output holds the node back instead of filling memory.
constexpr std::size_t kQueryWriterQueue = 4;
// An answer up to about this size is written in place: the node sends it ahead of the
// writing within the stream's window, so a writer thread would not pay for itself.
constexpr std::size_t kQueryWriterAfterBytes = 1 << 20;

void write_all(std::FILE* out, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

asio::awaitable<std::expected<std::string, std::string>> run_query(QuicClient& client,
                                                                   const ClientQuery& query,
                                                                   const CommandOutput& output) {
  // Rows are held back only while the answer may still be an ASK answer: sole variable
  // "result" and at most one row so far.
  StatementResult held;
  bool header_written = false;
  bool holding = true;
  std::string lines;
  // Kept across the batches: an answer's later batches repeat its first ones' IRIs.
  auto memo = std::make_unique<IriMemo>();
  // A CONSTRUCT or DESCRIBE answer is written as the graph it is, not as rows of texts.
  const bool graph_query = is_graph_query(query.sparql);
  // Appends the lines of a batch read in place, or of the rows held back (owned texts).
  auto append_rows = [&](const std::vector<std::string>& variables,
                         const auto& rows) -> std::expected<void, QuicClientError> {
    constexpr bool in_place = std::is_same_v<std::decay_t<decltype(rows)>, RowBatchView>;
    if (graph_query && is_graph_answer(variables)) {
      header_written = true;
      if constexpr (in_place) {
        return append_graph_rows(lines, rows, query.format, *memo);
      } else {
        return append_graph_rows(lines, rows, query.format);
      }
    }
    if (!header_written) append_result_header(lines, variables, query.format);
    header_written = true;
    if constexpr (in_place) {
      return append_raw_rows(lines, variables, rows, query.format, *memo);
    } else {
      return append_raw_rows(lines, variables, rows, query.format, memo.get());
    }
  };
  // A batch's lines (with those held back before it) are written only when all of their
  // terms read.
  auto write_lines = [&]() {
    write_all(output.out, lines);
    lines.clear();
  };
  StatementSink sink;
  // Rows are turned into lines and written in place; once the answer passes
  // kQueryWriterAfterBytes, beside the reading of the next batches.
  sink.writer_queue = kQueryWriterQueue;
  sink.writer_after_bytes = kQueryWriterAfterBytes;
  sink.row_views = [&](const std::vector<std::string>& variables,
                       const RowBatchView& rows) -> std::expected<void, QuicClientError> {
    if (holding) {
      if (held.variables.empty()) held.variables = variables;
      const bool may_be_ask = variables.size() == 1 && variables[0] == "result" &&
                              held.rows.size() + rows.size() <= 1;
      if (may_be_ask || variables.empty()) {
        for (auto& row : owned_rows(rows)) held.rows.push_back(std::move(row));
        return {};
      }
      holding = false;
      lines.clear();
      const StatementResult earlier = std::exchange(held, {});
      if (!earlier.rows.empty()) {
        if (auto appended = append_rows(variables, earlier.rows); !appended) return appended;
      }
      if (auto appended = append_rows(variables, rows); !appended) return appended;
      write_lines();
      return {};
    }
    lines.clear();
    if (auto appended = append_rows(variables, rows); !appended) return appended;
    write_lines();
    return {};
  };
  sink.chunk = [&](protocol::FormattedResultChunk&& chunk) -> std::expected<void, QuicClientError> {
    std::fwrite(chunk.data.data(), 1, chunk.data.size(), output.out);
    return {};
  };
  auto done = co_await stream_statement(client, query.sparql, kSparqlAlpn,
                                        protocol::StatementLanguage::Sparql, std::move(sink));
  std::fflush(output.out);
  if (!done) co_return std::unexpected(done.error().to_string());
  if (holding) {
    if (auto ask = ask_answer(held)) co_return std::string(*ask ? "true" : "false");
    if (held.variables.empty() && held.rows.empty()) co_return std::string();
    lines.clear();
    if (auto appended = append_rows(held.variables, held.rows); !appended) {
      co_return std::unexpected(appended.error().to_string());
    }
    write_lines();
    std::fflush(output.out);
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> import_graph_file(
    QuicClient& client, const std::string& file, const std::optional<std::string>& graph,
    CommandOutput output) {
  const std::string content_type(upload_content_type(file));
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) co_return std::unexpected("Failed to stat " + file + ": " + ec.message());
  ZINQ_INFO("zinq_client_quic", "starting import", field("file", file), field("file_size", size),
            field("content_type", content_type));
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) co_return std::unexpected("Failed to open " + file + ": " + std::strerror(errno));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};
  ByteSource source = [in](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n == 0 && std::ferror(in)) return std::unexpected(std::string(std::strerror(errno)));
    return n;
  };
  UploadObserver observer;
  observer.on_progress = output.on_import_progress;
  const auto started = std::chrono::steady_clock::now();
  // Arguments are named before the await: g++ 12 may destroy a temporary made inside an
  // awaited call twice.
  std::string graph_iri = graph.value_or(std::string(kDefaultGraphIri));
  auto put = co_await graph_store_put_stream(client, std::move(graph_iri), content_type,
                                             std::move(source), size, std::move(observer),
                                             output.graph_store_answer_wait);
  if (!put) co_return std::unexpected(put.error().to_string());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double mib_per_sec = elapsed > 0 ? static_cast<double>(size) / 1'048'576.0 / elapsed : 0.0;
  const double quads_per_sec = elapsed > 0 ? static_cast<double>(put->quad_count) / elapsed : 0.0;
  ZINQ_INFO("zinq_client_quic", "import complete", field("file", file), field("file_size", size),
            field("content_type", content_type), field("quad_count", put->quad_count),
            field("elapsed_secs", elapsed), field("mib_per_sec", mib_per_sec),
            field("quads_per_sec", quads_per_sec));
  co_return "Imported " + file + " (" + std::to_string(size) + " bytes) into " +
      (graph ? *graph : std::string("default graph")) + ".";
}

asio::awaitable<std::expected<std::string, std::string>> run_client_node_command(
    const ClientNodeCommand& command, QuicClient& client, CommandOutput output) {
  std::visit([&client](const auto& c) { if (c.branch) set_client_branch(client, c.branch); }, command);
  if (const auto* query = std::get_if<ClientQuery>(&command)) {
    co_return co_await run_query(client, *query, output);
  }
  if (const auto* explain = std::get_if<ClientExplain>(&command)) {
    auto plan = co_await sparql_explain_request(client, explain->sparql);
    if (!plan) co_return std::unexpected(plan.error().to_string());
    co_return std::move(*plan);
  }
  if (const auto* update = std::get_if<ClientUpdate>(&command)) {
    auto done = co_await stream_statement_results(client, update->sparql, kSparqlAlpn,
                                                  protocol::StatementLanguage::Sparql);
    if (!done) co_return std::unexpected(done.error().to_string());
    co_return std::string("Update executed successfully.");
  }
  const auto& import = std::get<ClientImport>(command);
  co_return co_await import_graph_file(client, import.file, import.graph, std::move(output));
}

}  // namespace zinq::client_quic
