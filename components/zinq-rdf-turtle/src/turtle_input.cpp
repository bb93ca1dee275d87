/*
 * Keeps a sliding window on a byte stream and turns byte offsets into lines and columns for error
 * reports. A refill first drops the bytes before the cursor, or before the mark if that is
 * earlier, and then reads behind the rest, so buffer indexes and pointers go stale while absolute
 * offsets stay good. The drop counts the lines and characters it discards; position_at adds those
 * counts to what it finds in the buffer, and context_at quotes the text there.
 */
#include "turtle_input.hpp"

#include <algorithm>
#include <cstring>

namespace zinq::rdf_turtle::detail {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that begin a character, so the two bytes 0xC3 0xA9 count once. A character
// split between two calls is counted with its first byte, which lets partial counts be added up.
std::size_t count_chars(const char* p, const char* end) {
  std::size_t n = 0;
  for (; p < end; ++p) n += is_continuation(*p) ? 0 : 1;
  return n;
}

// The bytes with every control character written as an escape.
std::string escape_controls(const char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n);
  for (const char* end = p + n; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

TurtleInput::TurtleInput(rdf_model::ByteSource& source)
    : source_(source), buf_(std::make_unique_for_overwrite<char[]>(kChunk)), capacity_(kChunk) {}

// The count must not pass the cursor or a set mark, since both are moved back by it.
void TurtleInput::drop(std::size_t n) {
  if (n == 0) return;
  const char* begin = buf_.get();
  const char* end = begin + n;
  const char* last_lf = nullptr;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));
       ++p) {
    ++dropped_lines_;
    last_lf = p;
  }
  // Dropping "ab\ncd" adds one line and sets the columns to 2. Without a line feed the bytes
  // lengthen the line already begun, so the columns add up instead.
  if (last_lf != nullptr) {
    dropped_columns_ = count_chars(last_lf + 1, end);
  } else {
    dropped_columns_ += count_chars(begin, end);
  }
  std::memmove(buf_.get(), buf_.get() + n, end_ - n);
  // The remembered position moves with its bytes; one among the dropped bytes gives way to
  // the start of what is left, whose position was just counted.
  if (memo_rel_ >= n) {
    memo_rel_ -= n;
  } else {
    memo_rel_ = 0;
    memo_line_ = dropped_lines_ + 1;
    memo_column_ = dropped_columns_;
  }
  dropped_ += n;
  pos_ -= n;
  end_ -= n;
  if (mark_ != kNoMark) mark_ -= n;
}

bool TurtleInput::refill() {
  if (eof_) return false;
  drop(std::min(pos_, mark_));
  // Still full after the drop means that nothing could be dropped, as when one marked token fills
  // the buffer. It must grow here: a read into no space would bring zero bytes, which is taken for
  // the end.
  if (end_ == capacity_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ *= 2;
  }
  auto got = source_.read(std::span<char>(buf_.get() + end_, capacity_ - end_));
  if (!got) {
    // A failed source looks like the end of the document to the callers; the stored message is
    // what tells the two apart.
    read_error_ = std::move(got.error());
    eof_ = true;
    return false;
  }
  if (*got == 0) {
    eof_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

bool TurtleInput::fill(std::size_t n) {
  // One read may bring fewer bytes than asked for, hence the loop.
  while (end_ - pos_ < n) {
    if (!refill()) return false;
  }
  return true;
}

tokenizer::SourcePosition TurtleInput::position_at(std::uint64_t offset) const {
  const std::size_t rel =
      offset < dropped_ ? 0 : std::min<std::size_t>(offset - dropped_, end_);
  // The reader asks at every triple's end, so the offsets mostly grow: go on from the last
  // answer rather than from the buffer's start, which would cost the whole buffer each time.
  std::size_t from = 0;
  std::size_t line = dropped_lines_ + 1;
  std::size_t column = dropped_columns_;
  if (rel >= memo_rel_) {
    from = memo_rel_;
    line = memo_line_;
    column = memo_column_;
  }
  const char* begin = buf_.get();
  const char* stop = begin + rel;
  const char* line_start = begin + from;
  for (const char* p = line_start;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p))));) {
    ++line;
    column = 0;
    line_start = ++p;
  }
  column += count_chars(line_start, stop);
  memo_rel_ = rel;
  memo_line_ = line;
  memo_column_ = column;
  return tokenizer::SourcePosition{line, column + 1, dropped_ + rel};
}

std::string TurtleInput::context_at(std::uint64_t offset) {
  std::size_t saved_mark = mark_;
  const std::uint64_t dropped_before = dropped_;
  std::size_t rel = offset < dropped_ ? 0 : offset - dropped_;
  // Reading ahead may drop bytes, so the mark is lowered for the moment to hold the quoted text as
  // well.
  mark_ = std::min({mark_, rel, pos_});
  const std::size_t behind = pos_ > rel ? pos_ - rel : 0;
  // Thirty bytes to show and one more to learn whether text follows them.
  if (behind < 31) ensure(31 - behind);
  rel = (offset < dropped_ ? 0 : offset - dropped_);
  // The caller's mark is an index, so it shifts by what the read-ahead dropped.
  if (saved_mark != kNoMark) saved_mark -= static_cast<std::size_t>(dropped_ - dropped_before);
  mark_ = saved_mark;
  const std::size_t have = end_ > rel ? end_ - rel : 0;
  const char* text = buf_.get() + rel;
  const std::size_t window = std::min<std::size_t>(have, 30);
  const char* line_break = std::find_if(text, text + window, [](char c) { return c == '\n' || c == '\r'; });
  if (line_break == text && window > 0) return escape_controls(text, 1);
  if (line_break != text + window) return escape_controls(text, static_cast<std::size_t>(line_break - text));
  if (have <= 30) return escape_controls(text, have);
  // If a two-byte character fills bytes 29 and 30, byte 30 is a continuation byte and the cut
  // moves back to 29.
  std::size_t cut = 30;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return escape_controls(text, cut) + "...";
}

}  // namespace zinq::rdf_turtle::detail
