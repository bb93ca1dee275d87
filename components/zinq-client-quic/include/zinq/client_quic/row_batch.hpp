#pragma once
// A result batch read in one pass over its frame: the cells of its rows are views over the
// payload, so that writing a row needs no string of its own. The batch read is the one
// protocol::decode<StatementResultBatch> gives for the same bytes, and so is a refusal: the
// reader here takes only the plain form a node writes (a map of its three fields, definite
// lengths, no tags), and hands every other input to the record decoder.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/cbor.hpp"
#include "zinq/protocol/records/results.hpp"

namespace zinq::client_quic {

// A view whose lists grew past this many bytes each gives their room back before its next
// batch; a refused batch leaves none.
inline constexpr std::size_t ROW_BATCH_KEPT_BYTES = 16 * protocol::MAX_PREALLOCATION_BYTES;

struct RowBatchView {
  using Cell = std::optional<std::string_view>;
  std::vector<std::string> variables;
  // The entries of every row one after another: row i is cells[row_starts[i],
  // row_starts[i + 1]).
  std::vector<Cell> cells;
  std::vector<std::size_t> row_starts{0};
  bool has_more = false;
  // A batch in another form, decoded whole: the cells view its texts.
  std::unique_ptr<protocol::StatementResultBatch> decoded;

  [[nodiscard]] std::size_t size() const { return row_starts.size() - 1; }
  [[nodiscard]] std::span<const Cell> row(std::size_t i) const {
    return std::span(cells).subspan(row_starts[i], row_starts[i + 1] - row_starts[i]);
  }
};

// Reads the payload of a StatementResultBatch frame into `out` (its lists reused). The
// cells stay valid while both the payload and `out` are left alone.
[[nodiscard]] std::expected<void, protocol::RecordError> read_row_batch(
    std::span<const std::uint8_t> payload, RowBatchView& out);

// The rows as owned texts, as the record decoder gives them.
[[nodiscard]] std::vector<std::vector<std::optional<std::string>>> owned_rows(
    const RowBatchView& batch);

}  // namespace zinq::client_quic
