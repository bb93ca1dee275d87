#include "zinq/network/handler_common.hpp"

#include <algorithm>

#include "cbor_head.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/task/forward.hpp"

namespace zinq::network {

namespace {

using detail::cbor_head_size;

constexpr std::size_t text_size(std::size_t length) { return cbor_head_size(length) + length; }

// The length field of a batch frame without its row-count head and rows: the type byte, the
// three-entry map, the keys, the variables and the boolean.
std::size_t batch_frame_base(std::span<const std::string> variables) {
  std::size_t size = 1 + 1 + text_size(9) + cbor_head_size(variables.size()) + text_size(4) +
                     text_size(8) + 1;
  for (const auto& v : variables) size += text_size(v.size());
  return size;
}

std::size_t row_size(const ResultRow& row) {
  std::size_t size = cbor_head_size(row.size());
  for (const auto& cell : row) size += cell ? text_size(cell->size()) : 1;
  return size;
}

NetworkError too_wide(std::string_view what, std::size_t needed, std::uint32_t limit) {
  return NetworkError::Protocol{std::string(what) + " needs a frame of " + std::to_string(needed) +
                                " bytes, more than the frame limit of " + std::to_string(limit)};
}

// Unicode White_Space: the code point of a white-space character at `text[i]` with its
// length, or 0 when none starts there.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
  };
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    const unsigned b2 = byte(2);
    if (b2 >= 0x80 && b2 <= 0x8A) return 3;                // U+2000..U+200A
    if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The batches still to write, and the first failure.
struct BatchWriting {
  const protocol::StatementResultBatch& result;
  std::vector<BatchCut> cuts;
  task::SharedSendStream& send;
  std::size_t next = 0;
  std::optional<NetworkError> error;
};

// Writes the next batch; false once all are written or one failed. (The loop calls it from
// its condition alone: g++ 12 miscompiles loop bodies spanning a co_await, and a co_await
// inside && or ?:.)
asio::awaitable<bool> write_next_batch(BatchWriting& w) {
  if (w.next == w.cuts.size()) co_return false;
  const BatchCut cut = w.cuts[w.next++];
  const std::vector<std::uint8_t> frame = encode_statement_batch_frame(
      w.result.variables, std::span(w.result.rows).subspan(cut.first, cut.count), cut.has_more);
  auto guard = co_await w.send.lock.lock();
  auto written = co_await endpoint::write_frame_bytes(w.send.stream, frame);
  if (written) co_return true;
  w.error.emplace(NetworkError::Protocol{std::move(written.error().message)});
  co_return false;
}

// The cuts of `count` rows whose encoded sizes `size_of(i)` gives (see plan_statement_batches).
template <class SizeOf>
std::expected<std::vector<BatchCut>, NetworkError> plan_cuts(std::span<const std::string> variables,
                                                             std::size_t count, SizeOf size_of,
                                                             bool has_more, std::size_t max_rows,
                                                             std::uint32_t max_frame_length) {
  const std::size_t base = batch_frame_base(variables);
  if (base + cbor_head_size(0) > max_frame_length) {
    return std::unexpected(
        too_wide("the variable list", base + cbor_head_size(0), max_frame_length));
  }
  std::vector<BatchCut> cuts;
  cuts.reserve(count / std::max<std::size_t>(max_rows, 1) + 1);
  BatchCut current;
  std::size_t rows_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = size_of(i);
    if (base + cbor_head_size(1) + size > max_frame_length) {
      return std::unexpected(too_wide("result row " + std::to_string(i),
                                      base + cbor_head_size(1) + size,
                                      max_frame_length));
    }
    const bool full = current.count == max_rows ||
                      base + cbor_head_size(current.count + 1) + rows_bytes + size >
                          max_frame_length;
    if (full) {
      current.has_more = true;
      cuts.push_back(current);
      current = BatchCut{i, 0, false};
      rows_bytes = 0;
    }
    ++current.count;
    rows_bytes += size;
  }
  // One frame keeps the result's own flag; the last of several says there is nothing more.
  current.has_more = cuts.empty() ? has_more : false;
  cuts.push_back(current);
  return cuts;
}

// The batch frame's writer up to the row-count head, with room for the whole frame.
protocol::CborWriter start_batch_frame(std::span<const std::string> variables, std::size_t rows,
                                       std::size_t rows_bytes) {
  protocol::CborWriter w(std::vector<std::uint8_t>(protocol::FRAME_HEADER_BYTES + 1));
  w.reserve(batch_frame_base(variables) + cbor_head_size(rows) + rows_bytes);
  w.map_head(3);
  w.text("variables");
  w.array_head(variables.size());
  for (const auto& v : variables) w.text(v);
  w.text("rows");
  w.array_head(rows);
  return w;
}

// The "has_more" entry that ends a batch frame's map.
void put_batch_frame_tail(protocol::CborWriter& w, bool has_more) {
  w.text("has_more");
  w.boolean(has_more);
}

// Fills the length and type that start_batch_frame left room for in `head`, the start of a
// frame whose remaining `more` bytes follow it (a whole frame is sealed by the codec). The
// length always fits 32 bits here: callers plan frames below the limit.
void seal_batch_head(std::vector<std::uint8_t>& head, std::size_t more) {
  const std::size_t length = head.size() - protocol::FRAME_HEADER_BYTES + more;
  const auto header = protocol::frame_header(static_cast<std::uint32_t>(length));
  std::copy(header.begin(), header.end(), head.begin());
  head[protocol::FRAME_HEADER_BYTES] = protocol::to_u8(protocol::MessageType::StatementResultBatch);
}

std::vector<std::uint8_t> seal_batch_frame(protocol::CborWriter& w, bool has_more) {
  put_batch_frame_tail(w, has_more);
  return protocol::seal_frame(protocol::MessageType::StatementResultBatch, w.take()).value();
}

}  // namespace

std::expected<std::vector<BatchCut>, NetworkError> plan_statement_batches(
    const protocol::StatementResultBatch& result, std::size_t max_rows,
    std::uint32_t max_frame_length) {
  return plan_cuts(
      result.variables, result.rows.size(), [&](std::size_t i) { return row_size(result.rows[i]); },
      result.has_more, max_rows, max_frame_length);
}

std::expected<std::vector<BatchCut>, NetworkError> plan_encoded_batches(
    std::span<const std::string> variables, const EncodedRows& rows, bool has_more,
    std::size_t max_rows, std::uint32_t max_frame_length) {
  return plan_cuts(
      variables, rows.size(),
      [&](std::size_t i) { return rows.ends[i] - (i == 0 ? 0 : rows.ends[i - 1]); }, has_more,
      max_rows, max_frame_length);
}

BatchFrameParts batch_frame_parts(std::span<const std::string> variables, const EncodedRows& rows,
                                  const BatchCut& cut) {
  const std::size_t from = cut.first == 0 ? 0 : rows.ends[cut.first - 1];
  const std::size_t to = cut.count == 0 ? from : rows.ends[cut.first + cut.count - 1];
  protocol::CborWriter head = start_batch_frame(variables, cut.count, 0);
  protocol::CborWriter tail;
  put_batch_frame_tail(tail, cut.has_more);
  BatchFrameParts parts{head.take(), std::span(rows.bytes).subspan(from, to - from), tail.take()};
  seal_batch_head(parts.head, parts.rows.size() + parts.tail.size());
  return parts;
}

std::vector<std::uint8_t> joined_batch_frame(const BatchFrameParts& parts) {
  std::vector<std::uint8_t> frame;
  frame.reserve(parts.head.size() + parts.rows.size() + parts.tail.size());
  frame.insert(frame.end(), parts.head.begin(), parts.head.end());
  frame.insert(frame.end(), parts.rows.begin(), parts.rows.end());
  frame.insert(frame.end(), parts.tail.begin(), parts.tail.end());
  return frame;
}

std::vector<std::uint8_t> encode_encoded_batch_frame(std::span<const std::string> variables,
                                                     const EncodedRows& rows, const BatchCut& cut) {
  return joined_batch_frame(batch_frame_parts(variables, rows, cut));
}

std::vector<std::uint8_t> encode_statement_batch_frame(std::span<const std::string> variables,
                                                       std::span<const ResultRow> rows,
                                                       bool has_more) {
  std::size_t rows_bytes = 0;
  for (const auto& row : rows) rows_bytes += row_size(row);
  protocol::CborWriter w = start_batch_frame(variables, rows.size(), rows_bytes);
  for (const auto& row : rows) {
    w.array_head(row.size());
    for (const auto& cell : row) {
      if (cell) {
        w.text(*cell);
      } else {
        w.null();
      }
    }
  }
  return seal_batch_frame(w, has_more);
}

asio::awaitable<std::expected<void, NetworkError>> stream_statement_batches(
    const protocol::StatementResultBatch& result, task::SharedSendStream& send) {
  auto cuts = plan_statement_batches(result);
  if (!cuts) co_return std::unexpected(std::move(cuts.error()));
  BatchWriting writing{result, std::move(*cuts), send};
  while (co_await write_next_batch(writing)) {
  }
  if (writing.error) co_return std::unexpected(std::move(*writing.error));
  co_return std::expected<void, NetworkError>();
}

std::string query_log_preview(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), QUERY_PREVIEW_BYTES + 3));
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t ws = white_space_length(text, i); ws != 0) {
      pending_blank = !out.empty();
      i += ws;
      continue;
    }
    if (out.size() > QUERY_PREVIEW_BYTES) break;  // enough to decide on the cut
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += text[i++];
  }
  if (out.size() <= QUERY_PREVIEW_BYTES) return out;
  std::size_t cut = QUERY_PREVIEW_BYTES;
  while (cut > 0 && is_continuation(out[cut])) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::string handler_debug_text(std::string_view type_name) {
  return std::string(type_name) + " { .. }";
}

}  // namespace zinq::network
