/*
 * Turns the outcome of a finished query into bytes for the client and writes them to a shared send
 * stream as protocol frames. With no format requested, rows are encoded as CBOR and cut into batch
 * frames; with a format, the result is rendered as one text document and split into chunks.
 * Preparation and writing are separate stages, so an encoding or rendering error from preparation
 * surfaces before a frame is written. The writers share the stream with other senders through its
 * lock, taken once per frame. Frames must go out in order, because a chunk's has_more flag tells
 * the reader whether another follows.
 */
#include "zinq/network/statement_results.hpp"

#include <algorithm>
#include <span>

#include "zinq/algebra/plan_text.hpp"
#include "zinq/core/run_parts.hpp"
#include "zinq/endpoint/frame_io.hpp"
#include "zinq/executor/result_writers.hpp"
#include "zinq/network/handler_common.hpp"
#include "zinq/protocol/cbor_writer.hpp"
#include "zinq/protocol/frame.hpp"
#include "zinq/protocol/message_type.hpp"
#include "zinq/statement_pipeline/pipeline.hpp"
#include "zinq/statement_pipeline/transaction_statement.hpp"
#include "zinq/task/forward.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zinq::network {

namespace sp = statement_pipeline;
using protocol::ResultFormat;

namespace {

constexpr std::string_view kJsonType = "application/sparql-results+json";
constexpr std::string_view kNTriplesType = "application/n-triples";

// The cast goes by number, so both enums must give a format the same value. Reordering or
// inserting an entry in just one of them would silently select another writer.
executor::ResultFormat executor_format(ResultFormat format) {
  return static_cast<executor::ResultFormat>(static_cast<std::uint8_t>(format));
}

// The SELECT document actually written for a format: JSON stands in for the graph formats.
std::string_view solutions_content_type(ResultFormat format) {
  switch (format) {
    case ResultFormat::Xml:
    case ResultFormat::Csv:
    case ResultFormat::Tsv:
      return result_content_type(format);
    // Json, Turtle and NTriples all land here. write_boolean_result groups the formats the same
    // way, so the label matches the body it writes.
    default:
      return kJsonType;
  }
}

// Each term is followed by a space and each triple by a dot and newline, giving lines of the form
// "s p o .". The first term that cannot be written abandons the whole text, and no triples give an
// empty string.
std::expected<std::string, std::string> graph_ntriples(const std::vector<executor::GraphTriple>& triples) {
  std::string out;
  for (const auto& t : triples) {
    for (const algebra::TermPattern* term : {&t.subject, &t.predicate, &t.object}) {
      auto written = executor::write_term_ntriples(out, *term);
      if (!written) return std::unexpected(written.error().to_string());
      out += ' ';
    }
    out += ".\n";
  }
  return out;
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx. For "é", stored as C3 A9, the second
// byte masks to 0x80 and matches, while C3 masks to 0xC0 and does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One cell: the term's N-Triples text (its plain rendering when the writer refuses it, as the
// result table gives it), written through `scratch` so that no string is made per cell.
void put_term_cell(protocol::CborWriter& w, const algebra::TermPattern& term, std::string& scratch) {
  scratch.clear();
  // The fallback assigns rather than appends, so anything the writer left in `scratch` before
  // refusing the term is discarded.
  if (!executor::write_term_ntriples(scratch, term)) scratch = algebra::render_term(term);
  w.text(scratch);
}

// Records where the row just written stops, so it must be called after the row's last cell. Row i
// then spans from ends[i - 1], or 0 for the first row, up to ends[i].
void end_row(protocol::CborWriter& w, EncodedRows& rows) { rows.ends.push_back(w.buffer().size()); }

// Rows per part when a large answer is encoded on several threads: enough that a part's
// hand-off costs little beside its work.
constexpr std::size_t kRowsPerPart = 2'048;
constexpr std::size_t kMaxParts = 8;

// The rows in their wire form, back to back. A large answer is cut into runs of rows encoded
// side by side on the shared workers (each into a buffer of its own), then joined in order, so
// the bytes are those of one pass over the rows.
template <class Row, class PutRow>
void encode_rows_in_parts(std::span<const Row> rows, std::size_t columns, const PutRow& put_row,
                          EncodedRows& out) {
  const std::size_t n = rows.size();
  // Division rounds down and the clamp does the rest: 2,047 rows or none give 1 part, 5,000 give
  // 2, and 100,000 would give 48 but are held to 8.
  const std::size_t parts = std::clamp<std::size_t>(n / kRowsPerPart, 1, kMaxParts);
  // Both outer vectors get their full size before the work starts, and part t touches only slot t,
  // so the parts need no lock between them.
  std::vector<std::vector<std::uint8_t>> bytes(parts);
  std::vector<std::vector<std::size_t>> ends(parts);
  core::run_parts(parts, [&](std::size_t t) {
    // Neighbouring parts compute their shared boundary with the same formula, so no row is skipped
    // or repeated when the division is uneven. With 7,000 rows in 3 parts the runs are 0 to 2,333,
    // 2,333 to 4,666 and 4,666 to 7,000.
    const std::size_t first = n * t / parts;
    const std::size_t last = n * (t + 1) / parts;
    protocol::CborWriter w;
    w.reserve((last - first) * (1 + columns * 48));
    std::string scratch;
    std::vector<std::size_t>& part_ends = ends[t];
    part_ends.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      put_row(w, rows[i], scratch);
      part_ends.push_back(w.buffer().size());
    }
    bytes[t] = w.take();
  });
  // A single part's offsets already count from the start of the output, so its buffers are moved
  // across without copying.
  if (parts == 1) {
    out.bytes = std::move(bytes[0]);
    out.ends = std::move(ends[0]);
    return;
  }
  std::size_t total = 0;
  for (const auto& part : bytes) total += part.size();
  out.bytes.reserve(total);
  out.ends.reserve(n);
  for (std::size_t t = 0; t < parts; ++t) {
    // Offsets within a part count from that part's own start and must be shifted. The shift is
    // read before the insert: if earlier parts hold 100 bytes, a row ending at 40 in this part
    // ends at 140 overall.
    const std::size_t offset = out.bytes.size();
    out.bytes.insert(out.bytes.end(), bytes[t].begin(), bytes[t].end());
    for (const std::size_t end : ends[t]) out.ends.push_back(offset + end);
  }
}


}  // namespace

std::string_view result_content_type(ResultFormat format) {
  switch (format) {
    case ResultFormat::Json: return kJsonType;
    case ResultFormat::Xml: return "application/sparql-results+xml";
    case ResultFormat::Csv: return "text/csv";
    case ResultFormat::Tsv: return "text/tab-separated-values";
    case ResultFormat::Turtle: return "text/turtle";
    case ResultFormat::NTriples: return kNTriplesType;
  }
  // Reached only for a value that is none of the cases above, such as one cast from an unexpected
  // number.
  return kJsonType;
}

protocol::StatementResultBatch native_result_batch(const sp::QueryOutcome& outcome) {
  sp::ResultTable table = sp::query_result_table(outcome);
  protocol::StatementResultBatch batch;
  batch.variables = std::move(table.columns);
  batch.rows = std::move(table.rows);
  // The whole table goes into this one batch, so nothing follows it.
  batch.has_more = false;
  return batch;
}

// Solutions and graph triples can be large and go through the parallel encoder, while the other
// outcomes are written in one pass. All three paths leave the same layout: rows back to back in
// `bytes` and one end offset per row.
NativeFrames encode_native_rows(const sp::QueryOutcome& outcome) {
  NativeFrames out;
  if (const auto* solutions = std::get_if<sp::SolutionsResult>(&outcome.result)) {
    out.variables = solutions->variables;
    const std::vector<std::string>& names = out.variables;
    encode_rows_in_parts(
        std::span<const executor::Solution>(solutions->rows), names.size(),
        [&names](protocol::CborWriter& w, const executor::Solution& row, std::string& scratch) {
          // The head announces the number of cells, so exactly that many must follow. This is why
          // a variable without a value in this row is written as null rather than left out, which
          // also keeps cells aligned with the column names.
          w.array_head(names.size());
          for (const std::string& name : names) {
            if (const algebra::TermPattern* value = row.find(name)) {
              put_term_cell(w, *value, scratch);
            } else {
              w.null();
            }
          }
        },
        out.rows);
  } else if (const auto* graph = std::get_if<sp::GraphResult>(&outcome.result)) {
    // A graph has no variables of its own, so fixed column names are supplied, in the order the
    // cells are written below.
    out.variables = {"subject", "predicate", "object"};
    encode_rows_in_parts(
        std::span<const executor::GraphTriple>(graph->triples), 3,
        [](protocol::CborWriter& w, const executor::GraphTriple& triple, std::string& scratch) {
          w.array_head(3);
          put_term_cell(w, triple.subject, scratch);
          put_term_cell(w, triple.predicate, scratch);
          put_term_cell(w, triple.object, scratch);
        },
        out.rows);
  } else {
    // ASK, EXPLAIN and updates: a row at most, as the table has it.
    protocol::CborWriter w;
    sp::ResultTable table = sp::query_result_table(outcome);
    out.variables = std::move(table.columns);
    for (const auto& row : table.rows) {
      w.array_head(row.size());
      for (const auto& cell : row) {
        if (cell) {
          w.text(*cell);
        } else {
          w.null();
        }
      }
      end_row(w, out.rows);
    }
    out.rows.bytes = w.take();
  }
  return out;
}

// The default branch gives JSON for the graph formats as well as for Json itself. CSV ends its
// line with CRLF and TSV with a bare LF.
std::string write_boolean_result(bool value, ResultFormat format) {
  const std::string v = value ? "true" : "false";
  switch (format) {
    case ResultFormat::Xml:
      return "<?xml version=\"1.0\"?>\n<sparql xmlns=\"http://www.w3.org/2005/sparql-results#\">\n"
             "  <head/>\n  <boolean>" + v + "</boolean>\n</sparql>";
    case ResultFormat::Csv: return v + "\r\n";
    case ResultFormat::Tsv: return v + "\n";
    default: return "{\"head\":{},\"boolean\":" + v + "}";
  }
}

// The kind of result decides which formats are honoured. The content type is set from what is
// really written, which may differ from the format asked for.
std::expected<ResultDocument, std::string> format_result_text(const sp::QueryOutcome& outcome,
                                                              ResultFormat format) {
  ResultDocument doc;
  const sp::QueryResult& result = outcome.result;
  if (const auto* solutions = std::get_if<sp::SolutionsResult>(&result)) {
    auto text = executor::write_select_results(solutions->variables, solutions->rows,
                                               executor_format(format));
    if (!text) return std::unexpected(text.error().to_string());
    doc.content_type = solutions_content_type(format);
    doc.text = std::move(*text);
  } else if (const auto* boolean = std::get_if<sp::BooleanResult>(&result)) {
    doc.content_type = solutions_content_type(format);
    doc.text = write_boolean_result(boolean->value, format);
  } else if (const auto* graph = std::get_if<sp::GraphResult>(&result)) {
    if (format == ResultFormat::Turtle) {
      auto text = executor::write_graph_turtle(graph->triples);
      if (!text) return std::unexpected(text.error().to_string());
      doc.content_type = result_content_type(ResultFormat::Turtle);
      doc.text = std::move(*text);
    } else {
      // Every format except Turtle yields N-Triples here, so a graph requested as Json or Csv is
      // still labelled and written as N-Triples.
      auto text = graph_ntriples(graph->triples);
      if (!text) return std::unexpected(std::move(text.error()));
      doc.content_type = kNTriplesType;
      doc.text = std::move(*text);
    }
  } else if (std::holds_alternative<sp::ExplainResult>(result)) {
    sp::ResultTable table = sp::query_result_table(outcome);
    doc.content_type = EXPLAIN_CONTENT_TYPE;
    // The plan text is taken from the first cell of the first row. If the row or cell is absent,
    // the text stays empty and only the content type is set.
    if (!table.rows.empty() && !table.rows[0].empty() && table.rows[0][0]) {
      doc.text = std::move(*table.rows[0][0]);
    }
  } else {
    // What remains is an update, which has no text. The flag is what tells the reader so, and it
    // travels on the chunk that split_result_document makes even for an empty document.
    doc.content_type = result_content_type(format);
    doc.is_update = true;
  }
  return doc;
}

std::vector<protocol::FormattedResultChunk> split_result_document(ResultDocument document,
                                                                  std::size_t max_data_bytes) {
  std::vector<protocol::FormattedResultChunk> chunks;
  const std::string& text = document.text;
  // The minimum also guarantees progress: with a limit of 0, `end` would equal `at` and the loop
  // below would never finish.
  if (max_data_bytes < 4) max_data_bytes = 4;  // room for the longest UTF-8 character
  std::size_t at = 0;
  // The body runs once before the test, so an empty document still produces one chunk carrying its
  // content type and update flag.
  do {
    std::size_t end = std::min(text.size(), at + max_data_bytes);
    if (end < text.size()) {
      // text[cut] is the byte that would open the next chunk, so the cut steps back until that
      // byte begins a character. With "abcé" (5 bytes) and a limit of 4, text[4] is the second
      // byte of "é"; the cut moves to 3, giving "abc" and then "é".
      std::size_t cut = end;
      while (cut > at && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
      if (cut > at) end = cut;  // bytes that are not UTF-8 are cut where they fall
    }
    protocol::FormattedResultChunk chunk;
    chunk.content_type = document.content_type;
    chunk.data.assign(text.begin() + static_cast<std::ptrdiff_t>(at),
                      text.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.is_update = document.is_update;
    chunks.push_back(std::move(chunk));
    at = end;
  } while (at < text.size());
  // Done after the loop, once the number of chunks is known. The last chunk is left unmarked,
  // which ends the result for the reader.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) chunks[i].has_more = true;
  return chunks;
}

std::expected<PreparedResult, std::string> prepare_statement_result(
    const sp::QueryOutcome& outcome, const std::optional<ResultFormat>& format) {
  // No format selects the native row encoding, and a format selects text. Both paths build
  // everything in memory first, so a failure returns an error instead of a partly sent result.
  if (!format) {
    NativeFrames native = encode_native_rows(outcome);
    // Planning needs the finished bytes and row ends, so it comes after encoding. The cuts
    // describe these very rows and must stay with them, hence all are kept in the same
    // NativeFrames.
    auto planned = plan_encoded_batches(native.variables, native.rows, false);
    if (!planned) return std::unexpected(planned.error().to_string());
    native.cuts = std::move(*planned);
    return PreparedResult{std::move(native)};
  }
  auto document = format_result_text(outcome, *format);
  if (!document) return std::unexpected(std::move(document.error()));
  return PreparedResult{split_result_document(std::move(*document))};
}

namespace {

// One chunk under the lock. (One call per frame: g++ 12 mishandles locals of a loop body that
// span a co_await.)
asio::awaitable<std::expected<void, core::NetworkError>> write_chunk(
    const protocol::FormattedResultChunk& chunk, task::SharedSendStream& send) {
  // Encoding happens before the lock is taken, so other senders wait only for the write itself.
  // The guard then lives until this coroutine ends, covering the suspended write.
  auto frame = protocol::encode_frame(protocol::MessageType::FormattedResultChunk, chunk);
  if (!frame) co_return std::unexpected(core::NetworkError::Protocol{frame.error().message});
  runtime::MutexGuard guard = co_await send.lock.lock();
  auto written = co_await endpoint::write_frame_bytes(send.stream, *frame);
  if (!written) co_return std::unexpected(core::NetworkError::Protocol{written.error().message});
  co_return std::expected<void, core::NetworkError>();
}

// The frame in one piece when its rows are few, else nothing.
std::vector<std::uint8_t> copied_frame(const BatchFrameParts& parts) {
  // An empty vector tells write_batch_frame to send the head, rows and tail separately, sparing a
  // copy of a large block of rows.
  if (parts.rows.size() > COPIED_BATCH_ROWS_BYTES) return {};
  return joined_batch_frame(parts);
}

// One whole batch frame under the lock, so a heartbeat falls before or after it, never inside.
asio::awaitable<std::expected<void, core::NetworkError>> write_batch_frame(
    const BatchFrameParts& parts, task::SharedSendStream& send) {
  // Either `copied` holds the full frame and goes out as the first run with the other two empty,
  // or the three runs are sent from `parts`. The spans only point into these buffers, so both must
  // outlive the writes below.
  const std::vector<std::uint8_t> copied = copied_frame(parts);
  using Bytes = std::span<const std::uint8_t>;
  const Bytes first = copied.empty() ? Bytes(parts.head) : Bytes(copied);
  const Bytes rows = copied.empty() ? parts.rows : Bytes();
  const Bytes tail = copied.empty() ? Bytes(parts.tail) : Bytes();
  runtime::MutexGuard guard = co_await send.lock.lock();
  // Empty runs write nothing.
  auto wrote_first = co_await endpoint::write_frame_bytes(send.stream, first);
  if (!wrote_first) {
    co_return std::unexpected(core::NetworkError::Protocol{wrote_first.error().message});
  }
  auto wrote_rows = co_await endpoint::write_frame_bytes(send.stream, rows);
  if (!wrote_rows) {
    co_return std::unexpected(core::NetworkError::Protocol{wrote_rows.error().message});
  }
  auto wrote_tail = co_await endpoint::write_frame_bytes(send.stream, tail);
  if (!wrote_tail) {
    co_return std::unexpected(core::NetworkError::Protocol{wrote_tail.error().message});
  }
  co_return std::expected<void, core::NetworkError>();
}

// Writes the batch at `from`, then calls itself for the next, stopping when the cuts run out or at
// the first error. The lock is released between batches, which lets other senders put their frames
// in between. `native` is held by reference and must stay alive until the outermost call
// completes.
asio::awaitable<std::expected<void, core::NetworkError>> write_batch_frames(
    const NativeFrames& native, std::size_t from, task::SharedSendStream& send) {
  if (from == native.cuts.size()) co_return std::expected<void, core::NetworkError>();
  const BatchFrameParts parts =
      batch_frame_parts(native.variables, native.rows, native.cuts[from]);
  auto pending_1 = write_batch_frame(parts, send);
  auto written = co_await std::move(pending_1);
  if (!written) co_return written;
  auto pending_2 = write_batch_frames(native, from + 1, send);
  co_return co_await std::move(pending_2);
}

// Walks the chunks as write_batch_frames walks the cuts: one frame per call, in order, with the
// first error ending the walk and being passed back through the waiting calls.
asio::awaitable<std::expected<void, core::NetworkError>> write_chunks(
    const std::vector<protocol::FormattedResultChunk>& chunks, std::size_t from,
    task::SharedSendStream& send) {
  if (from == chunks.size()) co_return std::expected<void, core::NetworkError>();
  auto pending_1 = write_chunk(chunks[from], send);
  auto written = co_await std::move(pending_1);
  if (!written) co_return written;
  auto pending_2 = write_chunks(chunks, from + 1, send);
  co_return co_await std::move(pending_2);
}

}  // namespace

// `result` is read by reference throughout, so the caller must keep it alive until the returned
// awaitable has finished.
asio::awaitable<std::expected<void, core::NetworkError>> write_prepared_result(
    const PreparedResult& result, task::SharedSendStream& send) {
  if (const auto* native = std::get_if<NativeFrames>(&result.frames)) {
    auto pending_0 = write_batch_frames(*native, 0, send);
    co_return co_await std::move(pending_0);
  }
  auto pending_3 = write_chunks(
      std::get<std::vector<protocol::FormattedResultChunk>>(result.frames), 0, send);
  co_return co_await std::move(pending_3);
}

asio::awaitable<std::expected<void, core::NetworkError>> statement_results_writer(
    const sp::QueryOutcome& outcome, std::optional<ResultFormat> format,
    task::SharedSendStream& send) {
  // `prepared` is a local of this coroutine, so it survives each suspension while the frames are
  // written from it. A preparation failure is reported as a protocol error with nothing sent.
  auto prepared = prepare_statement_result(outcome, format);
  if (!prepared) co_return std::unexpected(core::NetworkError::Protocol{std::move(prepared.error())});
  co_return co_await write_prepared_result(*prepared, send);
}

}  // namespace zinq::network
