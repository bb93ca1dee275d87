#pragma once
// Pieces every protocol handler of the node shares: the network error (core::NetworkError,
// carried in the system-wide error), the writer that sends a statement's whole result as
// result-batch frames, the one-line preview of a query text for logs, and the debug form of a
// handler ("SparqlHandler { .. }": the type name, never its fields).
//
// Result batches: a result goes out in frames of at most 10,000 rows, and a frame is also cut
// before its length field would pass the frame limit (16 MiB), so wide rows never produce a
// frame that every reader refuses. Every frame but the last says `has_more`. A single row too
// wide for any frame fails the whole result before a byte is written.
//
// The functions are pure or run on the awaiting coroutine's executor; none keeps a reference
// to its arguments after it returns.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/core/error/network_error.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::task {
struct SharedSendStream;
}

namespace zinq::network {

using core::NetworkError;

inline constexpr std::size_t STATEMENT_BATCH_ROWS = 10'000;
inline constexpr std::size_t QUERY_PREVIEW_BYTES = 120;

using ResultRow = std::vector<std::optional<std::string>>;

// One frame's share of a result: rows [first, first + count) and its `has_more`.
struct BatchCut {
  std::size_t first = 0;
  std::size_t count = 0;
  bool has_more = false;
  friend bool operator==(const BatchCut&, const BatchCut&) = default;
};

// Where a result is cut: one frame when it has at most `max_rows` rows and fits (its own
// `has_more`), else frames of at most `max_rows` rows, each also closed before its length
// field would pass `max_frame_length`; `has_more` true on all but the last. Fails with
// NetworkError::Protocol when one row, or the variable list alone, cannot fit in a frame.
[[nodiscard]] std::expected<std::vector<BatchCut>, NetworkError> plan_statement_batches(
    const protocol::StatementResultBatch& result, std::size_t max_rows = STATEMENT_BATCH_ROWS,
    std::uint32_t max_frame_length = 16'777'216);

// The whole StatementResultBatch frame (type 11) of `variables`, `rows` and `has_more`, byte
// for byte what encoding a batch holding copies of them gives, without the copies.
[[nodiscard]] std::vector<std::uint8_t> encode_statement_batch_frame(
    std::span<const std::string> variables, std::span<const ResultRow> rows, bool has_more);

// Rows already in their CBOR form (each an array of text or null cells), back to back: row i
// is `bytes[ends[i - 1], ends[i])`, the first from 0. A writer that builds the rows itself
// encodes each cell once, straight from its value, instead of holding a string per cell.
struct EncodedRows {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  [[nodiscard]] std::size_t size() const { return ends.size(); }
};

// plan_statement_batches for encoded rows: the same cuts and failures as for the same rows
// held as strings.
[[nodiscard]] std::expected<std::vector<BatchCut>, NetworkError> plan_encoded_batches(
    std::span<const std::string> variables, const EncodedRows& rows, bool has_more,
    std::size_t max_rows = STATEMENT_BATCH_ROWS, std::uint32_t max_frame_length = 16'777'216);

// One batch frame of encoded rows as it goes out: its head (length, type, the map up to the
// row count), the rows where they already lie and its "has_more" tail. Written back to back
// they are the frame, without a frame-sized copy of many rows first. `rows` points into the
// EncodedRows it was cut from.
struct BatchFrameParts {
  std::vector<std::uint8_t> head;
  std::span<const std::uint8_t> rows;
  std::vector<std::uint8_t> tail;
};

[[nodiscard]] BatchFrameParts batch_frame_parts(std::span<const std::string> variables,
                                                const EncodedRows& rows, const BatchCut& cut);

// A frame whose rows take up to this many bytes is written joined, in one piece: separate
// small writes could leave in packets of their own, each a wait on the wire, where the copy
// costs next to nothing. Larger frames go out as their parts.
inline constexpr std::size_t COPIED_BATCH_ROWS_BYTES = 64 * 1024;

// The parts in one piece.
[[nodiscard]] std::vector<std::uint8_t> joined_batch_frame(const BatchFrameParts& parts);

// The frame of `cut` over encoded rows (its parts joined), byte for byte
// encode_statement_batch_frame's frame of the same rows.
[[nodiscard]] std::vector<std::uint8_t> encode_encoded_batch_frame(
    std::span<const std::string> variables, const EncodedRows& rows, const BatchCut& cut);

// Writes `result` as planned above, each frame under the stream's lock and awaited before the
// next is built. Stops at the first write failure (NetworkError::Protocol "failed to write
// frame: {}"); frames already written stay written, and no error frame is sent. `result` must
// stay alive until the returned awaitable completes.
[[nodiscard]] asio::awaitable<std::expected<void, NetworkError>> stream_statement_batches(
    const protocol::StatementResultBatch& result, task::SharedSendStream& send);

// The text on one line: runs of Unicode white space become one blank, leading and trailing
// ones go; longer than 120 bytes, its longest prefix of at most 120 bytes that ends on a
// character boundary, followed by "…". Bytes that are not UTF-8 count as characters of their
// own. Never fails.
[[nodiscard]] std::string query_log_preview(std::string_view text);

// "<TypeName> { .. }".
[[nodiscard]] std::string handler_debug_text(std::string_view type_name);

}  // namespace zinq::network
