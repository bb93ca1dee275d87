#pragma once
// CborReader pulls CBOR items out of an input held in memory. It never trusts a declared
// length: strings are checked against the bytes left, an array or map that declares more
// items than the bytes left could hold fails at its head, list room is reserved only for
// elements the bytes left could hold and up to MAX_PREALLOCATION_BYTES, the decoded size of
// one read is capped (MAX_DECODED_BYTES unless set lower), and nesting is bounded by
// MAX_NESTING. Every reader of a value skips the tags in front of it (the integer reader
// honours bignum tags 2 and 3).
//
// A reader that fails leaves the position undefined; the caller drops the whole record.
// Not thread-safe; one reader per input. The input must outlive the reader and every
// `Name` it returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zinq/protocol/cbor.hpp"

namespace zinq::protocol {

template <class T>
using Decoded = std::expected<T, RecordError>;

// A map key or variant name: a definite string of at most MAX_NAME_BYTES, viewed in place.
struct Name {
  std::string_view bytes;
  bool is_text = true;
  std::size_t offset = 0;  // offset of the string's head
};

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> input) : in_(input) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  // Moves back to an offset already read (to put a head back).
  void rewind(std::size_t position) { pos_ = position; }
  [[nodiscard]] std::span<const std::uint8_t> input() const { return in_; }
  [[nodiscard]] std::size_t nesting_left() const { return nesting_left_; }

  // Buffered mode: the input is an item that was first read whole into a tree (the fields of
  // an internally tagged record). There records may also come as arrays or with integer
  // keys, and enumerations may name a variant by its index.
  void set_buffered(bool on) { buffered_ = on; }
  [[nodiscard]] bool buffered() const { return buffered_; }

  // One head at the position, tags included. Fails on end of input (input ended) and on the
  // reserved additional information 28 to 30 (malformed at the initial byte).
  [[nodiscard]] Decoded<Head> read_head();
  [[nodiscard]] Decoded<Head> peek_head();
  // Reads and drops any tag heads, then reads the head of the item behind them.
  [[nodiscard]] Decoded<Head> read_head_skip_tags();

  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }

  // For the array or map whose head was just read: a definite one that declares more items
  // than the bytes left could hold (every item takes at least one byte) fails as input ended.
  [[nodiscard]] Decoded<void> check_declared(const Head& container) const;
  // How many elements of `element_bytes` each a list may reserve for `declared` ones: no more
  // than the bytes left could hold and no more than MAX_PREALLOCATION_BYTES.
  [[nodiscard]] std::size_t reservable(std::uint64_t declared, std::size_t element_bytes) const;
  // Counts `bytes` of decoded value against the cap: "invalid length {}, expected at most {}
  // decoded bytes" once a read has decoded more.
  [[nodiscard]] Decoded<void> charge(std::size_t bytes);
  // Lowers (or raises) the cap for the rest of this reader's reads.
  void set_decoded_limit(std::size_t bytes) { decoded_limit_ = bytes; }
  [[nodiscard]] std::size_t decoded_bytes() const { return decoded_; }

  // Takes one nesting level (NestingTooDeep when none is left); `leave` gives it back.
  [[nodiscard]] Decoded<void> enter();
  void leave() { ++nesting_left_; }

  // The value kinds. Expectation texts are those of the "invalid type" messages.
  [[nodiscard]] Decoded<std::string> read_text();                   // "string"
  [[nodiscard]] Decoded<std::uint64_t> read_unsigned(unsigned bits);  // 8, 16, 32 or 64
  [[nodiscard]] Decoded<std::int64_t> read_signed();
  [[nodiscard]] Decoded<bool> read_bool();                           // "expected bool"
  [[nodiscard]] Decoded<double> read_float();                        // "float"
  // Byte data: a byte string (definite or chunked) or an array of integers 0 to 255.
  // `expected` names what else was due ("byte buffer" for byte fields, "array" for lists).
  [[nodiscard]] Decoded<std::vector<std::uint8_t>> read_byte_data(
      std::string_view expected = "byte buffer");
  // Looks at the next item without skipping tags: null or undefined is consumed and gives
  // true; anything else is left in place and gives false.
  [[nodiscard]] Decoded<bool> take_null_or_undefined();
  // For the array or map whose head is `container`, before its element (or entry) `index`:
  // true when one follows, false at the end (a definite count reached, or the break code of
  // an indefinite one, which is consumed).
  [[nodiscard]] Decoded<bool> has_next(const Head& container, std::uint64_t index);
  // Reads one item of any kind with everything nested in it, and drops it.
  [[nodiscard]] Decoded<void> skip_value();
  // A key or variant name, tags in front skipped: "invalid type: {}, expected str or bytes"
  // for anything but a definite text or byte string of at most MAX_NAME_BYTES.
  [[nodiscard]] Decoded<Name> read_name();

  // Appends the content of the string whose head was just read (definite or chunked; texts
  // checked for UTF-8 chunk by chunk). `out` may be null to validate and skip.
  [[nodiscard]] Decoded<void> read_string_body(const Head& head, std::string* out);
  [[nodiscard]] Decoded<void> read_string_body(const Head& head, std::vector<std::uint8_t>* out);

 private:
  template <class Out>
  Decoded<void> string_body(const Head& head, Out* out);
  Decoded<std::uint64_t> read_bignum(const Head& tag);
  Decoded<void> read_int_array(const Head& head, std::vector<std::uint8_t>& out);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t nesting_left_ = MAX_NESTING;
  std::size_t decoded_ = 0;
  std::size_t decoded_limit_ = MAX_DECODED_BYTES;
  bool buffered_ = false;
};

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view bytes);

}  // namespace zinq::protocol
