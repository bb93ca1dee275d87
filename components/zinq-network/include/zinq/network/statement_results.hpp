#pragma once
// How a statement's outcome goes back on its stream. Without a requested format the client gets
// native row batches (StatementResultBatch, type 11: at most 10,000 rows and under the frame
// limit each, `has_more` on all but the last); with a format it gets one text document as
// FormattedResultChunk frames (type 150).
//
// Native rows: solutions by variable (N-Triples term texts, null when unbound), ASK as one column
// "result" with "true" or "false", CONSTRUCT/DESCRIBE as "subject", "predicate", "object",
// EXPLAIN as one column "plan" holding the report, an update as no columns and no rows.
//
// Documents: solutions as SPARQL JSON, XML, CSV or TSV (asked as Turtle or N-Triples, SPARQL
// JSON); ASK as the boolean document of the same format; a graph as Turtle when Turtle was asked,
// else N-Triples; EXPLAIN as its Markdown report; an update as an empty document with
// `is_update`. The chunk's `content_type` always names the document actually sent, so a client
// never reads JSON labelled as Turtle. A document too long for one frame (its bytes travel as a
// CBOR array of integers, up to two bytes each) is cut into several chunks on character
// boundaries, `has_more` on all but the last.
//
// A result that cannot be written at all (a text the chosen format cannot hold, a single row
// wider than any frame) is refused before a byte goes out, so the statement body can still
// answer it with an error frame.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zinq/core/error/network_error.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::statement_pipeline {
struct QueryOutcome;
}
namespace zinq::task {
struct SharedSendStream;
}

namespace zinq::network {

// The bytes of one chunk's `data` at most, so that the encoded frame stays under 16 MiB.
inline constexpr std::size_t MAX_CHUNK_DATA_BYTES = (16'777'216 - 4'096) / 2;

// "application/sparql-results+json", "application/sparql-results+xml", "text/csv",
// "text/tab-separated-values", "text/turtle", "application/n-triples".
[[nodiscard]] std::string_view result_content_type(protocol::ResultFormat format);
inline constexpr std::string_view EXPLAIN_CONTENT_TYPE = "text/markdown";

// The whole answer as native rows, in one batch with `has_more` false.
[[nodiscard]] protocol::StatementResultBatch native_result_batch(
    const statement_pipeline::QueryOutcome& outcome);

// ASK documents: `{"head":{},"boolean":true}`, the five-line SPARQL XML document, "true\r\n"
// (CSV), "true\n" (TSV); Turtle and N-Triples give the JSON form.
[[nodiscard]] std::string write_boolean_result(bool value, protocol::ResultFormat format);

// One document, before it is cut into chunks.
struct ResultDocument {
  std::string content_type;
  std::string text;
  bool is_update = false;
};

// The document of the outcome in `format`, or the writer's refusal ("cannot write results: ...").
[[nodiscard]] std::expected<ResultDocument, std::string> format_result_text(
    const statement_pipeline::QueryOutcome& outcome, protocol::ResultFormat format);

// The chunks of a document: one when it fits in `max_data_bytes` (an empty document too), else
// runs of at most that many bytes, each ended on a UTF-8 character boundary.
[[nodiscard]] std::vector<protocol::FormattedResultChunk> split_result_document(
    ResultDocument document, std::size_t max_data_bytes = MAX_CHUNK_DATA_BYTES);

// Native rows ready to go out: every cell encoded once, straight from its term, and the frames
// planned once.
struct NativeFrames {
  std::vector<std::string> variables;
  EncodedRows rows;
  std::vector<BatchCut> cuts;
};

// The native rows of `outcome` in their wire form (no cuts yet): the rows, cells and texts of
// native_result_batch.
[[nodiscard]] NativeFrames encode_native_rows(const statement_pipeline::QueryOutcome& outcome);

// An answer ready to be written: the native rows or the document's chunks.
struct PreparedResult {
  std::variant<NativeFrames, std::vector<protocol::FormattedResultChunk>> frames;
};

// Builds the answer of `outcome` (an absent format: native rows). Fails, before anything is
// written, with the text the client should get as an execution error.
[[nodiscard]] std::expected<PreparedResult, std::string> prepare_statement_result(
    const statement_pipeline::QueryOutcome& outcome,
    const std::optional<protocol::ResultFormat>& format);

// Writes a prepared answer frame by frame, each whole frame under the stream's lock, so a
// heartbeat may fall between two frames but never inside one. Stops at the first failed write
// ("failed to write frame: {}").
[[nodiscard]] asio::awaitable<std::expected<void, core::NetworkError>> write_prepared_result(
    const PreparedResult& result, task::SharedSendStream& send);

// Prepares and writes; a refusal to prepare is a Protocol error with the refusal's text.
[[nodiscard]] asio::awaitable<std::expected<void, core::NetworkError>> statement_results_writer(
    const statement_pipeline::QueryOutcome& outcome, std::optional<protocol::ResultFormat> format,
    task::SharedSendStream& send);

}  // namespace zinq::network
