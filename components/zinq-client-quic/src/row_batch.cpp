#include "zinq/client_quic/row_batch.hpp"

#include <algorithm>

#include "zinq/protocol/cbor_reader.hpp"

namespace zinq::client_quic {
namespace {

using protocol::Major;

// The one-byte heads of the simple values a batch holds.
constexpr std::uint8_t simple_byte(std::uint8_t value) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(Major::Simple) << 5) | value);
}
constexpr std::uint8_t kFalse = simple_byte(protocol::SIMPLE_FALSE);
constexpr std::uint8_t kTrue = simple_byte(protocol::SIMPLE_TRUE);
constexpr std::uint8_t kNull = simple_byte(protocol::SIMPLE_NULL);
constexpr std::uint8_t kUndefined = simple_byte(protocol::SIMPLE_UNDEFINED);

// The plain form of a batch, read in one pass. Every step answers false on what it does not
// take (a tag, an indefinite length, a key of its own, a short input...): the record decoder
// then reads the batch, and says what is wrong with it, if anything is.
//
// Its heads are read as CborReader::read_head reads them, and its charges must stay those of
// the record decoder for the same batch, or a batch near the cap is read here and refused
// there (or the other way round): WireCodec<std::vector<T>>::read charges sizeof(T) for each
// element (a variable, a row, a cell), CborReader::string_body charges a text's length, the
// optional cell's reader charges nothing for a null, and CborReader::charge refuses once the
// total passes the cap. Room is reserved no more than CborReader::reservable allows.
class PlainReader {
 public:
  explicit PlainReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool read(RowBatchView& out) {
    std::uint64_t entries = 0;
    if (!head(Major::Map, entries) || entries != 3) return false;
    bool variables = false;
    bool rows = false;
    bool has_more = false;
    for (int i = 0; i < 3; ++i) {
      std::string_view key;
      if (!text(key)) return false;
      if (key == "variables" && !variables) {
        variables = true;
        if (!read_variables(out)) return false;
      } else if (key == "rows" && !rows) {
        rows = true;
        if (!read_rows(out)) return false;
      } else if (key == "has_more" && !has_more) {
        has_more = true;
        if (pos_ >= in_.size() || (in_[pos_] != kFalse && in_[pos_] != kTrue)) return false;
        out.has_more = in_[pos_++] == kTrue;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  // The record decoder counts what it would hold against its cap; a batch past it is left to
  // that decoder to refuse, and is given up here as soon as it passes, before a flood of
  // one-byte nulls has made millions of cells.
  bool charge(std::size_t bytes) {
    charged_ += bytes;
    return charged_ <= protocol::MAX_DECODED_BYTES;
  }

  // A head of `major` with a definite argument.
  bool head(Major major, std::uint64_t& argument) {
    if (pos_ >= in_.size()) return false;
    const std::uint8_t initial = in_[pos_];
    if ((initial >> 5) != static_cast<std::uint8_t>(major)) return false;
    const std::uint8_t info = initial & 0x1F;
    if (info < 24) {
      argument = info;
      ++pos_;
      return true;
    }
    if (info > 27) return false;
    const std::size_t extra = std::size_t{1} << (info - 24);
    if (in_.size() - pos_ - 1 < extra) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < extra; ++i) value = (value << 8) | in_[pos_ + 1 + i];
    argument = value;
    pos_ += 1 + extra;
    return true;
  }

  bool text(std::string_view& out) {
    std::uint64_t length = 0;
    if (!head(Major::Text, length) || length > in_.size() - pos_) return false;
    out = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), length);
    if (!protocol::valid_utf8(out)) return false;
    pos_ += length;
    return true;
  }

  bool read_variables(RowBatchView& out) {
    std::uint64_t count = 0;
    if (!head(Major::Array, count) || count > in_.size() - pos_) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string_view name;
      if (!text(name)) return false;
      if (!charge(sizeof(std::string) + name.size())) return false;
      out.variables.emplace_back(name);
    }
    return true;
  }

  bool read_rows(RowBatchView& out) {
    std::uint64_t count = 0;
    if (!head(Major::Array, count) || count > in_.size() - pos_) return false;
    // A declared count is only a claim: no more room than the record decoder would reserve.
    constexpr std::size_t kMostStarts = protocol::MAX_PREALLOCATION_BYTES / sizeof(std::size_t);
    out.row_starts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMostStarts)) +
                           1);
    for (std::uint64_t r = 0; r < count; ++r) {
      std::uint64_t width = 0;
      if (!head(Major::Array, width) || width > in_.size() - pos_) return false;
      if (!charge(sizeof(std::vector<std::optional<std::string>>))) return false;
      for (std::uint64_t c = 0; c < width; ++c) {
        if (!charge(sizeof(std::optional<std::string>))) return false;
        if (pos_ < in_.size() && (in_[pos_] == kNull || in_[pos_] == kUndefined)) {
          ++pos_;
          out.cells.emplace_back();
          continue;
        }
        std::string_view cell;
        if (!text(cell)) return false;
        if (!charge(cell.size())) return false;
        out.cells.emplace_back(cell);
      }
      out.row_starts.push_back(out.cells.size());
    }
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t charged_ = 0;
};

// Gives back the room of a list that a huge batch grew, so that a view kept from batch to
// batch holds no more than an ordinary batch needs.
template <class T>
void clear_list(std::vector<T>& list) {
  if (list.capacity() > ROW_BATCH_KEPT_BYTES / sizeof(T)) {
    std::vector<T>().swap(list);
  } else {
    list.clear();
  }
}

void clear(RowBatchView& out) {
  clear_list(out.variables);
  clear_list(out.cells);
  clear_list(out.row_starts);
  out.row_starts.push_back(0);
  out.has_more = false;
  out.decoded.reset();
}

}  // namespace

std::expected<void, protocol::RecordError> read_row_batch(std::span<const std::uint8_t> payload,
                                                          RowBatchView& out) {
  clear(out);
  if (PlainReader(payload).read(out)) return {};
  clear(out);
  auto batch = protocol::decode<protocol::StatementResultBatch>(payload);
  if (!batch) {
    out = RowBatchView{};  // nothing of a refused batch is kept
    return std::unexpected(std::move(batch.error()));
  }
  // Held on the heap, so that the cells' views stay where they point when `out` moves.
  out.decoded = std::make_unique<protocol::StatementResultBatch>(std::move(*batch));
  out.variables = out.decoded->variables;
  out.has_more = out.decoded->has_more;
  for (const auto& row : out.decoded->rows) {
    for (const auto& cell : row) {
      if (cell) {
        out.cells.emplace_back(std::string_view(*cell));
      } else {
        out.cells.emplace_back();
      }
    }
    out.row_starts.push_back(out.cells.size());
  }
  return {};
}

std::vector<std::vector<std::optional<std::string>>> owned_rows(const RowBatchView& batch) {
  std::vector<std::vector<std::optional<std::string>>> rows(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    for (const auto& cell : batch.row(i)) {
      if (cell) {
        rows[i].emplace_back(std::string(*cell));
      } else {
        rows[i].emplace_back();
      }
    }
  }
  return rows;
}

}  // namespace zinq::client_quic
