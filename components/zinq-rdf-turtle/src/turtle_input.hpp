// The reader's window on a streamed document: a buffer refilled from the ByteSource, a cursor,
// an optional mark that keeps earlier bytes in the buffer while a token may still be backed
// off, and the line and column bookkeeping for error positions (lines are counted in the bytes
// a refill drops, so the hot paths never look at line ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zinq/rdf_model/byte_source.hpp>
#include <zinq/tokenizer/source_position.hpp>

namespace zinq::rdf_turtle::detail {

class TurtleInput {
 public:
  static constexpr std::size_t kChunk = 1 << 16;
  static constexpr std::size_t kNoMark = static_cast<std::size_t>(-1);

  explicit TurtleInput(rdf_model::ByteSource& source);

  // The next byte, or -1 at the end of the document.
  int peek() {
    if (pos_ < end_) return static_cast<unsigned char>(buf_[pos_]);
    return refill() ? static_cast<unsigned char>(buf_[pos_]) : -1;
  }
  // Makes `n` bytes available from the cursor; false when the document ends before.
  bool ensure(std::size_t n) { return end_ - pos_ >= n || fill(n); }
  // Byte `i` after the cursor; valid after ensure(i + 1).
  [[nodiscard]] char at(std::size_t i) const { return buf_[pos_ + i]; }
  [[nodiscard]] const char* cursor() const { return buf_.get() + pos_; }
  [[nodiscard]] const char* limit() const { return buf_.get() + end_; }
  [[nodiscard]] std::size_t available() const { return end_ - pos_; }
  void advance(std::size_t n) { pos_ += n; }
  void advance_to(const char* p) { pos_ = static_cast<std::size_t>(p - buf_.get()); }
  // Reads more bytes behind the ones available; false at the end of the document.
  bool refill();

  // A mark keeps the bytes from the cursor on in the buffer until it is cleared; `rewind`
  // moves the cursor back to it.
  void set_mark() { mark_ = pos_; }
  void clear_mark() { mark_ = kNoMark; }
  void rewind_to_mark() {
    pos_ = mark_;
    mark_ = kNoMark;
  }

  // Absolute byte offset of the cursor in the document.
  [[nodiscard]] std::uint64_t offset() const { return dropped_ + pos_; }
  [[nodiscard]] std::uint64_t mark_offset() const { return dropped_ + mark_; }
  // The position of an absolute offset at or after the first byte still held.
  [[nodiscard]] tokenizer::SourcePosition position_at(std::uint64_t offset) const;
  // Up to 30 bytes of the document from `offset` (cut back to a character boundary), with "..."
  // when more follows. The text ends before the first line break and shows control characters
  // escaped, so an error message stays on one line; a context that starts at a line break shows
  // just that break, escaped. The offset must still be held.
  [[nodiscard]] std::string context_at(std::uint64_t offset);

  // The failure of the source, if it failed; the reader then reports it instead of the end.
  [[nodiscard]] const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  bool fill(std::size_t n);
  void drop(std::size_t n);

  rdf_model::ByteSource& source_;
  // Not zeroed: only [0, end_) is ever read.
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t mark_ = kNoMark;
  bool eof_ = false;
  std::optional<std::string> read_error_;
  // Bytes dropped from the front of the buffer, and what they held: line feeds, and the
  // characters after the last one.
  std::uint64_t dropped_ = 0;
  std::size_t dropped_lines_ = 0;
  std::size_t dropped_columns_ = 0;
  // The last position position_at answered (buffer index, line, characters before it on its
  // line), where the next later one carries on. Bytes before end_ never change in place; a
  // drop shifts the index.
  mutable std::size_t memo_rel_ = 0;
  mutable std::size_t memo_line_ = 1;
  mutable std::size_t memo_column_ = 0;
};

}  // namespace zinq::rdf_turtle::detail
